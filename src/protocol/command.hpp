// Command: one line from the parent on standard input, parsed.
//
// The wire form is a JSON object whose member "type" names the variant ("offer",
// "answer", "mute", "stop", compared exactly). "answer" requires the string "sdp", "mute"
// the boolean "on"; every other member is ignored, whatever its value. parse_command is
// pure and runs on the session loop's thread.
//
// A line that is not a command yields "invalid command: {problem} at line 1 column {N}".
// N is the 1-based byte column at which the reader gave up (see json_reader.hpp for the
// rule); problems are reported in reading order:
// - a bad "type" value (unknown variant, not a string) or a second "type" member, at the
//   last byte of that value;
// - a missing "type", or a missing, ill-typed or repeated "sdp"/"on", at the closing
//   brace, once the whole object has been read;
// - a value that is not an object (arrays included), at its last byte;
// - "trailing characters", only after a valid command, at the first byte after it;
// - syntax errors, in any member, where they occur.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace varnel {

struct CommandOffer {
    bool operator==(const CommandOffer&) const = default;
};
struct CommandAnswer {
    std::string sdp;
    bool operator==(const CommandAnswer&) const = default;
};
struct CommandMute {
    bool on = false;
    bool operator==(const CommandMute&) const = default;
};
struct CommandStop {
    bool operator==(const CommandStop&) const = default;
};

using Command = std::variant<CommandOffer, CommandAnswer, CommandMute, CommandStop>;

// Parses one whole line (untrimmed; JSON white space around the value is skipped).
Result<Command> parse_command(std::string_view text);

}  // namespace varnel
