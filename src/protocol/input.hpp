// Input: what the standard-input reader hands to the session loop, one item per line.
//
// Lines arrive already decoded (see decode.hpp): without their line feed and trailing
// carriage returns. A line whose content exceeds MAX_LINE_BYTES is discarded and reported
// as InputTooLong; InputEof is always the last item. Items are moved through the input
// channel, from the reader's thread to the session loop.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace varnel {

// Bound on the bytes of one line before its line feed, carriage returns included.
inline constexpr std::size_t MAX_LINE_BYTES = 65536;

struct InputLine {
    std::string text;
    bool operator==(const InputLine&) const = default;
};
struct InputTooLong {
    bool operator==(const InputTooLong&) const = default;
};
struct InputEof {
    bool operator==(const InputEof&) const = default;
};

using Input = std::variant<InputLine, InputTooLong, InputEof>;

}  // namespace varnel
