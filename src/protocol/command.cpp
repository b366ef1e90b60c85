/*
 * Parses one command line with a JsonReader in a single forward pass. A value that is not an
 * object is read whole and then rejected. For an object, each member is visited once: "type" is
 * resolved to a Variant at once, "sdp" and "on" are recorded in MemberSeen, and any other member
 * is skipped. Only after the closing brace does the chosen variant decide which member it needs,
 * so those problems are reported at the brace. Then finish() rejects anything after the object,
 * and every failure goes out through invalid().
 */
#include "protocol/command.hpp"

#include <array>
#include <optional>
#include <utility>

#include "protocol/json_reader.hpp"

namespace varnel {
namespace {

enum class Variant { offer, answer, mute, stop };

// The order here is the order the unknown-variant message lists the names in.
constexpr std::array<std::pair<std::string_view, Variant>, 4> VARIANTS{{
    {"offer", Variant::offer},
    {"answer", Variant::answer},
    {"mute", Variant::mute},
    {"stop", Variant::stop},
}};

// For "go" this gives: unknown variant `go`, expected one of `offer`, `answer`, `mute`, `stop`.
std::string unknown_variant(std::string_view name) {
    std::string text = "unknown variant `";
    text += name;
    text += "`, expected one of ";
    for (std::size_t i = 0; i < VARIANTS.size(); ++i) {
        if (i > 0) text += ", ";
        text += '`';
        text += VARIANTS[i].first;
        text += '`';
    }
    return text;
}

// A variant's own member: its first occurrence (the one that counts) and how many there
// were. Later occurrences only make it a duplicate.
struct MemberSeen {
    std::size_t count = 0;
    JsonFound first;
};

// The reader's own error, whether set by fail_at_last or by a syntax failure, gets the "invalid
// command: " prefix.
Error invalid(const JsonReader& reader) {
    return make_error("invalid command: " + reader.error().message());
}

// The variant member's problem, if any: missing, first occurrence of the wrong kind, or
// given twice (in that order of precedence, as it is read).
std::optional<std::string> member_problem(const MemberSeen& seen, std::string_view name,
                                          JsonKind kind, std::string_view expected) {
    // The checks run in this order, so a member given twice whose first value is a string, where a
    // boolean is wanted, reports the type error, not the duplicate.
    if (seen.count == 0) return "missing field `" + std::string(name) + "`";
    if (seen.first.kind != kind) {
        return "invalid type: " + seen.first.describe() + ", expected " + std::string(expected);
    }
    if (seen.count > 1) return "duplicate field `" + std::string(name) + "`";
    return std::nullopt;
}

}  // namespace

Result<Command> parse_command(std::string_view text) {
    JsonReader reader(text);
    const std::optional<char> start = reader.peek();
    // An absent first byte also compares unequal, so empty input goes through read_value as well,
    // and its failure is the one reported.
    if (start != '{') {
        JsonFound found;
        // The second argument is true wherever the value's content is used afterwards and false
        // wherever the value is only skipped.
        if (!reader.read_value(found, true)) return invalid(reader);
        reader.fail_at_last("invalid type: " + found.describe() +
                            ", expected internally tagged enum Command");
        return invalid(reader);
    }

    if (!reader.begin_object()) return invalid(reader);
    std::optional<Variant> variant;
    MemberSeen sdp;
    MemberSeen on;
    std::string key;
    JsonFound found;
    for (bool first = true;; first = false) {
        const JsonReader::Next next = reader.next_member(first, &key);
        if (next == JsonReader::Next::failed) return invalid(reader);
        if (next == JsonReader::Next::end) break;

        if (key == "type") {
            if (!reader.read_value(found, true)) return invalid(reader);
            // The value is read before this check, so a second "type" is reported at the last byte
            // of its own value. A first "type" that was invalid has already returned, so a set
            // variant is always a valid one.
            if (variant) {
                reader.fail_at_last("duplicate field `type`");
                return invalid(reader);
            }
            if (found.kind != JsonKind::string) {
                reader.fail_at_last("invalid type: " + found.describe() +
                                    ", expected variant identifier");
                return invalid(reader);
            }
            // Exact, case-sensitive comparison; the names are distinct, so at most one matches.
            for (const auto& [name, value] : VARIANTS) {
                if (found.text == name) variant = value;
            }
            if (!variant) {
                reader.fail_at_last(unknown_variant(found.text));
                return invalid(reader);
            }
        } else if (key == "sdp" || key == "on") {
            MemberSeen& seen = key == "sdp" ? sdp : on;
            // Only the first occurrence's value is kept; later ones are read into the scratch
            // `found` and only counted.
            if (seen.count == 0) {
                if (!reader.read_value(seen.first, true)) return invalid(reader);
            } else if (!reader.read_value(found, false)) {
                return invalid(reader);
            }
            ++seen.count;
        } else if (!reader.read_value(found, false)) {
            return invalid(reader);
        }
    }

    // The whole object has been read: the reader stands on its closing brace.
    std::optional<std::string> problem;
    Command command;
    // Type problems found during the loop have already returned, so here only a missing "type" is
    // left.
    if (!variant) {
        problem = "missing field `type`";
    } else {
        switch (*variant) {
            case Variant::offer: command = CommandOffer{}; break;
            case Variant::stop: command = CommandStop{}; break;
            case Variant::answer:
                problem = member_problem(sdp, "sdp", JsonKind::string, "a string");
                if (!problem) command = CommandAnswer{std::move(sdp.first.text)};
                break;
            case Variant::mute:
                problem = member_problem(on, "on", JsonKind::boolean, "a boolean");
                if (!problem) command = CommandMute{on.first.boolean};
                break;
        }
    }
    // The last thing read was the closing brace, so fail_at_last puts the column there.
    if (problem) {
        reader.fail_at_last(std::move(*problem));
        return invalid(reader);
    }
    // Reached only for a valid command, which is why trailing characters are reported only after
    // one.
    if (!reader.finish()) return invalid(reader);
    return Result<Command>(std::move(command));
}

}  // namespace varnel
