// Event: one record for the parent on standard output.
//
// The session loop builds events and moves them through the event channel; the
// standard-output writer renders each with to_line, appends a line feed and flushes.
// to_line is pure and never fails: compact JSON, "type" first, then the kind's members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/close_reason.hpp"

namespace varnel {

enum class Phase { listening, speaking };

// "listening" or "speaking".
std::string_view phase_name(Phase phase);

struct EventOffer {
    std::string sdp;
    bool operator==(const EventOffer&) const = default;
};
struct EventReady {
    bool operator==(const EventReady&) const = default;
};
// RMS levels, 0 silence .. 1 full scale, of the captured ("in") and played ("out") audio.
struct EventLevels {
    float in = 0.0F;
    float out = 0.0F;
    bool operator==(const EventLevels&) const = default;
};
struct EventPhase {
    Phase phase = Phase::listening;
    bool operator==(const EventPhase&) const = default;
};
struct EventDcError {
    std::string message;
    bool operator==(const EventDcError&) const = default;
};
struct EventDropped {
    std::uint64_t frames = 0;
    bool operator==(const EventDropped&) const = default;
};
struct EventError {
    std::string message;
    bool operator==(const EventError&) const = default;
};
struct EventClosed {
    CloseReason reason = CloseReason::stop;
    bool operator==(const EventClosed&) const = default;
};

using Event = std::variant<EventOffer, EventReady, EventLevels, EventPhase, EventDcError,
                           EventDropped, EventError, EventClosed>;

// The event as one line of compact JSON, without a line terminator. Texts are escaped
// (\" \\ \b \t \n \f \r, other controls as \u00xx, everything else as UTF-8 bytes); bytes
// that are not valid UTF-8 are replaced by U+FFFD so the line is always valid JSON.
// Levels use float_text(); a level that is not finite is written as null.
std::string to_line(const Event& event);

}  // namespace varnel
