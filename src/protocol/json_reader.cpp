#include "protocol/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>  // strtod_l
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "protocol/float_text.hpp"

namespace varnel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The value of a JSON number's text, correctly rounded to the nearest double (as strtod
// rounds, and so as nlohmann::json reads it); nothing when its magnitude is too large for a
// double. A magnitude too small reads as the nearest subnormal or as zero of its sign.
// strtod in the "C" locale, not std::from_chars: libc++ has no floating-point from_chars
// before LLVM 20 (the macOS build), and strtod alone would follow the process's locale.
std::optional<double> read_double(std::string_view number) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(number);  // strtod reads up to a NUL
    errno = 0;
    char* end = nullptr;
    const double value = c_locale ? strtod_l(text.c_str(), &end, c_locale) : std::strtod(text.c_str(), &end);
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    return value;
}

// Writes a string the way it is shown in descriptions: in double quotes, with the quote,
// the backslash and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string JsonError::message() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonFound::describe() const {
    switch (kind) {
        case JsonKind::null: return "null";
        case JsonKind::boolean: return boolean ? "boolean `true`" : "boolean `false`";
        case JsonKind::integer:
            return "integer `" +
                   (negative ? std::to_string(integer_negative) : std::to_string(integer)) + "`";
        case JsonKind::floating: return "floating point `" + float_text(floating) + "`";
        case JsonKind::string: {
            std::string out = "string ";
            append_quoted(out, text);
            return out;
        }
        case JsonKind::array: return "sequence";
        case JsonKind::object: return "map";
    }
    return "value";
}

JsonReader::JsonReader(std::string_view text) : text_(text) {}

std::optional<char> JsonReader::peek() {
    skip_whitespace();
    if (at_end()) return std::nullopt;
    return text_[pos_];
}

bool JsonReader::read_value(JsonFound& found, bool keep_text, nlohmann::json* out) {
    found = JsonFound{};
    return value(&found, keep_text, out);
}

bool JsonReader::begin_object() {
    if (!enter(pos_)) return false;
    last_ = pos_++;
    return true;
}

JsonReader::Next JsonReader::next_member(bool first, std::string* key) {
    skip_whitespace();
    if (at_end()) {
        fail_eof("EOF while parsing an object");
        return Next::failed;
    }
    if (text_[pos_] == '}') {
        last_ = pos_++;
        --depth_;
        return Next::end;
    }
    if (!first) {
        if (text_[pos_] != ',') {
            fail_at(pos_, "expected `,` or `}`");
            return Next::failed;
        }
        last_ = pos_++;
        skip_whitespace();
        if (at_end()) {
            fail_eof("EOF while parsing a value");
            return Next::failed;
        }
        if (text_[pos_] == '}') {
            fail_at(pos_, "trailing comma");
            return Next::failed;
        }
    }
    if (text_[pos_] != '"') {
        fail_at(pos_, "key must be a string");
        return Next::failed;
    }
    if (key) key->clear();
    if (!string(key)) return Next::failed;
    skip_whitespace();
    if (at_end()) {
        fail_eof("EOF while parsing an object");
        return Next::failed;
    }
    if (text_[pos_] != ':') {
        fail_at(pos_, "expected `:`");
        return Next::failed;
    }
    last_ = pos_++;
    return Next::member;
}

bool JsonReader::finish() {
    skip_whitespace();
    if (!at_end()) return fail_at(pos_, "trailing characters");
    return true;
}

bool JsonReader::fail_at_last(std::string description) {
    return fail_at(last_, std::move(description));
}

bool JsonReader::value(JsonFound* found, bool keep_text, nlohmann::json* out) {
    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing a value");
    const char c = text_[pos_];
    switch (c) {
        case 'n':
            if (!literal("null")) return false;
            if (found) found->kind = JsonKind::null;
            if (out) *out = nullptr;
            return true;
        case 't':
        case 'f': {
            const bool truth = c == 't';
            if (!literal(truth ? "true" : "false")) return false;
            if (found) {
                found->kind = JsonKind::boolean;
                found->boolean = truth;
            }
            if (out) *out = truth;
            return true;
        }
        case '"': {
            if (found) found->kind = JsonKind::string;
            std::string* keep = found && keep_text ? &found->text : nullptr;
            if (!out) return string(keep);
            std::string text;
            if (!string(&text)) return false;
            if (keep) *keep = text;
            *out = std::move(text);
            return true;
        }
        case '[':
            if (found) found->kind = JsonKind::array;
            return array(out);
        case '{':
            if (found) found->kind = JsonKind::object;
            return object(out);
        default:
            break;
    }
    if (c != '-' && !is_digit(c)) return fail_at(pos_, "expected value");
    JsonFound local;
    JsonFound& number_found = found ? *found : local;
    if (!number(number_found)) return false;
    if (out) {
        if (number_found.kind == JsonKind::floating) {
            *out = number_found.floating;
        } else if (number_found.negative) {
            *out = number_found.integer_negative;
        } else {
            *out = number_found.integer;
        }
    }
    return true;
}

bool JsonReader::literal(std::string_view word) {
    last_ = pos_++;  // the first letter, already matched
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (text_[pos_] != word[i]) return fail_at(pos_, "expected ident");
        last_ = pos_++;
    }
    return true;
}

bool JsonReader::string(std::string* out) {
    last_ = pos_++;  // opening quote
    for (;;) {
        std::size_t run = pos_;
        while (run < text_.size()) {
            const auto b = static_cast<unsigned char>(text_[run]);
            if (b == '"' || b == '\\' || b < 0x20) break;
            ++run;
        }
        if (out) out->append(text_.substr(pos_, run - pos_));
        if (run > pos_) last_ = run - 1;
        pos_ = run;
        if (at_end()) return fail_eof("EOF while parsing a string");

        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"') {
            last_ = pos_++;
            return true;
        }
        if (b < 0x20) {
            return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        last_ = pos_++;  // backslash
        if (at_end()) return fail_eof("EOF while parsing a string");
        char plain = 0;
        switch (text_[pos_]) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail_at(pos_, "invalid escape");
        }
        last_ = pos_++;
        if (plain != 0) {
            if (out) *out += plain;
            continue;
        }

        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return fail_at_last("invalid unicode code point");
        if (code >= 0xD800 && code <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                if (at_end()) return fail_eof("EOF while parsing a string");
                if (text_[pos_] != expected) {
                    return fail_at(pos_, "lone leading surrogate in hex escape");
                }
                last_ = pos_++;
            }
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail_at_last("lone leading surrogate in hex escape");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, code);
    }
}

bool JsonReader::hex4(std::uint32_t& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail_eof("EOF while parsing a string");
        const char c = text_[pos_];
        std::uint32_t digit = 0;
        if (is_digit(c)) {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail_at(pos_, "invalid escape");
        }
        code = code * 16 + digit;
        last_ = pos_++;
    }
    return true;
}

bool JsonReader::number(JsonFound& found) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) last_ = pos_++;

    // Consumes one or more digits; at least one is required here.
    auto digits = [this]() {
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return fail_at(pos_, "invalid number");
        while (!at_end() && is_digit(text_[pos_])) last_ = pos_++;
        return true;
    };

    if (!at_end() && text_[pos_] == '0') {
        last_ = pos_++;
        if (!at_end() && is_digit(text_[pos_])) return fail_at(pos_, "invalid number");
    } else if (!digits()) {
        return false;
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
        integral = false;
        last_ = pos_++;
        if (!digits()) return false;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        last_ = pos_++;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) last_ = pos_++;
        if (!digits()) return false;
    }

    const std::string_view number = text_.substr(start, pos_ - start);
    if (integral) {
        const std::string_view magnitude = negative ? number.substr(1) : number;
        std::uint64_t value = 0;
        const auto [end, ec] =
            std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
        if (ec == std::errc{}) {
            constexpr auto MAX_NEGATED = std::uint64_t{1} << 63;
            if (!negative) {
                found.kind = JsonKind::integer;
                found.integer = value;
                return true;
            }
            if (value != 0 && value <= MAX_NEGATED) {
                found.kind = JsonKind::integer;
                found.negative = true;
                found.integer_negative = value == MAX_NEGATED
                                             ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(value);
                return true;
            }
            // -0 and integers below int64's range read as doubles.
        }
    }
    const std::optional<double> value = read_double(number);
    if (!value) return fail_at_last("number out of range");
    found.kind = JsonKind::floating;
    found.floating = *value;
    return true;
}

bool JsonReader::array(nlohmann::json* out) {
    if (!enter(pos_)) return false;
    last_ = pos_++;
    if (out) *out = nlohmann::json::array();
    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (text_[pos_] == ']') {
        last_ = pos_++;
        --depth_;
        return true;
    }
    for (;;) {
        if (out) {
            nlohmann::json element;
            if (!value(nullptr, false, &element)) return false;
            out->push_back(std::move(element));
        } else if (!value(nullptr, false, nullptr)) {
            return false;
        }
        skip_whitespace();
        if (at_end()) return fail_eof("EOF while parsing a list");
        if (text_[pos_] == ']') {
            last_ = pos_++;
            --depth_;
            return true;
        }
        if (text_[pos_] != ',') return fail_at(pos_, "expected `,` or `]`");
        last_ = pos_++;
        skip_whitespace();
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (text_[pos_] == ']') return fail_at(pos_, "trailing comma");
    }
}

bool JsonReader::object(nlohmann::json* out) {
    if (!begin_object()) return false;
    if (out) *out = nlohmann::json::object();
    std::string key;
    for (bool first = true;; first = false) {
        switch (next_member(first, out ? &key : nullptr)) {
            case Next::failed: return false;
            case Next::end: return true;
            case Next::member: break;
        }
        if (out) {
            nlohmann::json member;
            if (!value(nullptr, false, &member)) return false;
            (*out)[key] = std::move(member);  // a repeated key keeps its last value
        } else if (!value(nullptr, false, nullptr)) {
            return false;
        }
    }
}

bool JsonReader::enter(std::size_t at) {
    if (++depth_ > JSON_MAX_DEPTH) return fail_at(at, "recursion limit exceeded");
    return true;
}

void JsonReader::skip_whitespace() {
    while (!at_end()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

bool JsonReader::fail_at(std::size_t offset, std::string description) {
    offset = std::min(offset, text_.empty() ? 0 : text_.size() - 1);
    const std::string_view before = text_.substr(0, offset);
    const std::size_t line_start = before.rfind('\n');
    error_.description = std::move(description);
    error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    error_.column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return false;
}

bool JsonReader::fail_eof(std::string description) {
    return fail_at(text_.empty() ? 0 : text_.size() - 1, std::move(description));
}

Result<nlohmann::json> parse_json(std::string_view text) {
    JsonReader reader(text);
    JsonFound found;
    nlohmann::json value;
    if (!reader.read_value(found, false, &value) || !reader.finish()) {
        return make_error(reader.error().message());
    }
    return Result<nlohmann::json>(std::move(value));
}

}  // namespace varnel
