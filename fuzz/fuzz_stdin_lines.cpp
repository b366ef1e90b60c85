// Standard input as the parent could send it: bytes -> read_bounded_line (through a source
// that lends them in chunks derived from the input) -> decode -> parse_command.
//
// Properties: the items match a plain split of the input on line feeds (a Line or TooLong
// per line, then exactly one Eof, or the read error); no Line exceeds the limit, every text
// is valid UTF-8 (ill-formed bytes replaced as maximal subparts) without a trailing CR;
// parse_command yields a command that nlohmann::json reads the same way, or
// "invalid command: {description} at line L column N" with a position inside the text,
// and rejects exactly the texts that are not valid commands.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/command.hpp"
#include "protocol/decode.hpp"
#include "protocol/input.hpp"
#include "protocol/line_reader.hpp"
#include "support/fuzz_check.hpp"

namespace varnel::fuzz {
namespace {

// Expected reader output: one item per line of `data`, then Eof (or, when the source
// fails at its end, only the lines that had their line feed, then the error).
struct Expected {
    std::vector<Input> items;
    bool ends_with_error = false;
};

std::string reference_decode(std::string_view bytes) {
    std::string text = replace_invalid_utf8(bytes);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

Expected expected_items(std::string_view data, std::size_t max_bytes, bool read_error) {
    Expected out;
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t lf = data.find('\n', start);
        if (lf == std::string_view::npos && read_error) break;  // the error cuts it off
        const std::size_t end = lf == std::string_view::npos ? data.size() : lf;
        const std::string_view line = data.substr(start, end - start);
        if (line.size() > max_bytes) {
            out.items.emplace_back(InputTooLong{});
        } else {
            out.items.emplace_back(InputLine{reference_decode(line)});
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    if (read_error) {
        out.ends_with_error = true;
    } else {
        out.items.emplace_back(InputEof{});
    }
    return out;
}

void check_reader(const std::string& data, std::size_t max_bytes,
                  const std::vector<std::size_t>& chunks, bool read_error) {
    static const std::string ERROR_TEXT = "read: Input/output error";
    const Expected expected = expected_items(data, max_bytes, read_error);
    MemoryByteSource source(data, chunks,
                            read_error ? std::optional<std::string>(ERROR_TEXT) : std::nullopt);
    std::size_t eofs = 0;
    for (std::size_t i = 0;; ++i) {
        Result<Input> item = read_bounded_line(source, max_bytes);
        if (!item) {
            FUZZ_CHECK(expected.ends_with_error && i == expected.items.size(),
                       "a read error ends the items, where the source fails");
            FUZZ_CHECK(item.error() == ERROR_TEXT, "the read error is passed on unchanged");
            break;
        }
        FUZZ_CHECK(i < expected.items.size(), "no more items than lines (+ Eof)");
        if (const auto* line = std::get_if<InputLine>(&item.value())) {
            FUZZ_CHECK(valid_utf8(line->text), "decoded line is valid UTF-8");
            FUZZ_CHECK(line->text.empty() || line->text.back() != '\r', "no trailing CR");
            FUZZ_CHECK(line->text.find('\n') == std::string::npos, "no LF in a line");
        }
        FUZZ_CHECK(item.value() == expected.items[i], "item matches the split of the input");
        if (std::holds_alternative<InputEof>(item.value())) {
            ++eofs;
            FUZZ_CHECK(i + 1 == expected.items.size(), "Eof is the last item");
            break;
        }
    }
    FUZZ_CHECK(eofs == (read_error ? 0U : 1U), "exactly one Eof");
    FUZZ_CHECK(source.remaining() == 0, "the whole input is consumed");
}

// What nlohmann::json's own reader sees in a command line: nesting depth, and the first
// value and count of the top-level members that parse_command cares about.
struct Member {
    std::size_t count = 0;
    enum class Kind { other, string, boolean } kind = Kind::other;
    std::string text;
    bool boolean = false;
};

struct CommandSax {
    using json = nlohmann::json;
    std::size_t depth = 0;
    std::size_t max_depth = 0;
    bool root_is_object = false;
    bool seen_root = false;
    bool out_of_range = false;  // a number beyond double's range, read as infinity
    std::optional<std::string> pending_key;  // a top-level key awaiting its value
    Member type, sdp, on;

    Member* pending() {
        if (depth != 1 || !pending_key) return nullptr;
        const std::string& k = *pending_key;
        Member* m = k == "type" ? &type : k == "sdp" ? &sdp : k == "on" ? &on : nullptr;
        pending_key.reset();
        if (m && ++m->count > 1) return nullptr;  // only the first occurrence counts
        return m;
    }
    void root(bool object) {
        if (depth == 0 && !seen_root) {
            seen_root = true;
            root_is_object = object;
        }
    }
    bool scalar() {
        root(false);
        pending();
        return true;
    }
    bool null() { return scalar(); }
    bool boolean(bool v) {
        root(false);
        if (Member* m = pending()) {
            m->kind = Member::Kind::boolean;
            m->boolean = v;
        }
        return true;
    }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t v, const std::string&) {
        if (!std::isfinite(v)) out_of_range = true;
        return scalar();
    }
    bool string(std::string& v) {
        root(false);
        if (Member* m = pending()) {
            m->kind = Member::Kind::string;
            m->text = v;
        }
        return true;
    }
    bool binary(json::binary_t&) { return scalar(); }
    bool open(bool object) {
        root(object);
        pending();
        max_depth = std::max(max_depth, ++depth);
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() {
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(std::string& k) {
        if (depth == 1) pending_key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

// The command a valid line means, read with nlohmann::json; nothing when it is not one.
// `semantic_only` is set when the JSON itself is fine (and not too deep), so any refusal
// must be one of the member problems rather than a syntax error.
std::optional<Command> reference_command(std::string_view text, bool& semantic_only) {
    CommandSax sax;
    semantic_only = false;
    // nlohmann skips a byte order mark and stops at a NUL byte; to the command reader
    // either makes the text something other than JSON.
    if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) return std::nullopt;
    if (sax.max_depth > 128) return std::nullopt;
    semantic_only = true;
    if (sax.out_of_range) return std::nullopt;
    if (!sax.root_is_object) return std::nullopt;
    if (sax.type.count != 1 || sax.type.kind != Member::Kind::string) return std::nullopt;
    const std::string& name = sax.type.text;
    if (name == "offer") return CommandOffer{};
    if (name == "stop") return CommandStop{};
    if (name == "answer" && sax.sdp.count == 1 && sax.sdp.kind == Member::Kind::string) {
        return CommandAnswer{sax.sdp.text};
    }
    if (name == "mute" && sax.on.count == 1 && sax.on.kind == Member::Kind::boolean) {
        return CommandMute{sax.on.boolean};
    }
    return std::nullopt;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return text.substr(0, p.size()) == p; });
}

void check_command(std::string_view text) {
    bool semantic_only = false;
    const std::optional<Command> expected = reference_command(text, semantic_only);
    Result<Command> parsed = parse_command(text);
    if (parsed) {
        FUZZ_CHECK(expected.has_value(), "only valid commands are accepted");
        FUZZ_CHECK(parsed.value() == *expected, "the command carries what the line says");
        return;
    }

    const std::string& message = parsed.error();
    constexpr std::string_view PREFIX = "invalid command: ";
    FUZZ_CHECK(message.substr(0, PREFIX.size()) == PREFIX, "message prefix");
    const std::size_t at_line = message.rfind(" at line ");
    FUZZ_CHECK(at_line != std::string::npos && at_line > PREFIX.size(), "has a description");
    const std::size_t at_column = message.find(" column ", at_line);
    FUZZ_CHECK(at_column != std::string::npos, "has a column");
    const std::string line_digits = message.substr(at_line + 9, at_column - at_line - 9);
    const std::string column_digits = message.substr(at_column + 8);
    auto all_digits = [](const std::string& s) {
        return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    FUZZ_CHECK(all_digits(line_digits) && all_digits(column_digits), "numeric position");
    const std::size_t line = std::stoul(line_digits);
    const std::size_t column = std::stoul(column_digits);

    // Line L of the text, and its length with its line feed (the reader may stop on it).
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const std::size_t lf = text.find('\n', start);
        FUZZ_CHECK(lf != std::string_view::npos, "line number within the text");
        start = lf + 1;
    }
    const std::size_t lf = text.find('\n', start);
    const std::size_t length = (lf == std::string_view::npos ? text.size() : lf + 1) - start;
    FUZZ_CHECK(line >= 1 && column >= 1 && column <= std::max<std::size_t>(1, length),
               "position inside the text");

    FUZZ_CHECK(!expected.has_value(), "a valid command is accepted");
    const std::string_view description =
        std::string_view(message).substr(PREFIX.size(), at_line - PREFIX.size());
    if (semantic_only) {
        // Well-formed JSON that is not a command, or a number beyond double's range
        // (nlohmann reads that as infinity; the command reader refuses it).
        FUZZ_CHECK(starts_with_any(description, {"missing field `", "duplicate field `",
                                                 "unknown variant `", "invalid type: ",
                                                 "number out of range"}),
                   "well-formed JSON is refused for what it means, not its syntax");
    }
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    using namespace varnel::fuzz;
    FuzzedDataProvider provider(data, size);
    // Reader settings from the input's tail; the rest is the standard input.
    const auto small_max = provider.ConsumeIntegralInRange<std::size_t>(0, 48);
    const auto chunk_count = provider.ConsumeIntegralInRange<std::size_t>(0, 4);
    std::vector<std::size_t> chunks;
    for (std::size_t i = 0; i < chunk_count; ++i) {
        chunks.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 40));
    }
    const auto flags = provider.ConsumeIntegral<std::uint8_t>();
    const std::string input = provider.ConsumeRemainingBytesAsString();

    check_reader(input, small_max, chunks, (flags & 1) != 0);
    if ((flags & 6) == 6) {
        // Around the real bound (for one input in four, as it is slow): the first line is
        // padded to MAX_LINE_BYTES - 2 .. + 2 bytes plus whatever the input's first line holds.
        const std::size_t pad = MAX_LINE_BYTES - 2 + (flags >> 3) % 5;
        std::vector<std::size_t> big_chunks;
        for (std::size_t c : chunks) big_chunks.push_back((c + 1) * 1637);
        check_reader(std::string(pad, 'x') + input, MAX_LINE_BYTES, big_chunks, (flags & 1) != 0);
    }

    // Every line as the session loop gets it, and the whole input as one text.
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = input.find('\n', start);
        const std::size_t end = lf == std::string::npos ? input.size() : lf;
        const std::string text = decode(std::string_view(input).substr(start, end - start));
        FUZZ_CHECK(text == reference_decode(std::string_view(input).substr(start, end - start)),
                   "decode replaces maximal subparts and strips trailing CRs");
        check_command(text);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    check_command(decode(input));
    return 0;
}
