// JsonReader: a small strict JSON reader whose errors carry the protocol's texts.
//
// Text in (valid UTF-8: it went through decode or was checked by the caller); values,
// or an error with a description and a position, out. Pure; any thread. It serves the
// command parser, which walks the top-level object member by member and decides which
// values to keep, and parse_json, which builds a whole nlohmann::json.
//
// Accepted: RFC 8259 JSON. Strings take the escapes \" \\ \/ \b \f \n \r \t \uXXXX (a
// surrogate pair makes one character). Integers that fit uint64 (non-negative) or int64
// (negative) stay integers; other numbers, and -0, are doubles. More than 128 nested
// arrays/objects are refused ("recursion limit exceeded"; the outermost counts as one).
//
// Error descriptions: "expected value", "expected ident" (a misspelt true/false/null),
// "EOF while parsing a value|a string|an object|a list", "key must be a string",
// "expected `:`", "expected `,` or `}`", "expected `,` or `]`", "trailing comma",
// "invalid escape", "invalid number", "number out of range",
// "control character (\u0000-\u001F) found while parsing a string",
// "lone leading surrogate in hex escape" (\uD800-\uDBFF not followed by an escaped
// \uDC00-\uDFFF), "invalid unicode code point" (\uDC00-\uDFFF without a leading one),
// "recursion limit exceeded", "trailing characters".
//
// Positions: line 1 + the number of line feeds before the byte; column = 1-based byte
// column on that line of the byte at which the reader gave up: the offending byte for a
// syntax error, the last byte of the text for an error at its end (column 1 when the text
// is empty), the last byte of the value just read for a problem with that value (e.g.
// the closing quote of a string, the closing brace of an object, the `5` of `5`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace varnel {

inline constexpr std::size_t JSON_MAX_DEPTH = 128;

struct JsonError {
    std::string description;
    std::size_t line = 1;
    std::size_t column = 1;

    // "{description} at line {line} column {column}"
    std::string message() const;
};

enum class JsonKind { null, boolean, integer, floating, string, array, object };

// What a value was, without its nested content.
struct JsonFound {
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    bool negative = false;       // integer: value is `integer_negative`, else `integer`
    std::uint64_t integer = 0;
    std::int64_t integer_negative = 0;
    double floating = 0.0;
    std::string text;            // a string's value, when asked to keep it

    // "null", "boolean `true`", "integer `-5`", "floating point `1.5`",
    // "string \"Offer\"" (quote, backslash and controls escaped), "sequence" or "map".
    std::string describe() const;
};

class JsonReader {
public:
    enum class Next { member, end, failed };

    explicit JsonReader(std::string_view text);

    // Skips white space; the next byte, or nothing at the end of the text.
    std::optional<char> peek();

    // Reads one whole value. A string's text is kept in found.text only when keep_text is
    // set. When `out` is given it receives the value. False on error (see error()).
    bool read_value(JsonFound& found, bool keep_text, nlohmann::json* out = nullptr);

    // Consumes the '{' that peek() showed, as one nesting level.
    bool begin_object();
    // Moves to the next member of the object being read: reads its key (into `key` when
    // given) and the colon, and yields Next::member; the caller then reads the value with
    // read_value. Yields Next::end after consuming the closing brace. `first` tells
    // whether no member has been read yet.
    Next next_member(bool first, std::string* key);

    // Only white space may remain; otherwise "trailing characters".
    bool finish();

    // Records `description` at the last byte read; returns false for convenience.
    bool fail_at_last(std::string description);

    const JsonError& error() const { return error_; }

private:
    bool value(JsonFound* found, bool keep_text, nlohmann::json* out);
    bool string(std::string* out);
    bool hex4(std::uint32_t& code);
    bool number(JsonFound& found);
    bool literal(std::string_view rest);
    bool array(nlohmann::json* out);
    bool object(nlohmann::json* out);
    bool enter(std::size_t at);

    void skip_whitespace();
    bool at_end() const { return pos_ >= text_.size(); }
    bool fail_at(std::size_t offset, std::string description);
    bool fail_eof(std::string description);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;  // offset of the last byte consumed
    std::size_t depth_ = 0;
    JsonError error_;
};

// Parses one whole JSON value; white space around it is allowed. A key given twice keeps
// its last value. The error is the description with its position (no prefix).
Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace varnel
