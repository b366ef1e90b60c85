// ReopenSchedule: when the device backend tries to get lost devices back, and when it tells.
//
// An outage begins when the streams go down (a stream failed, the default device moved on a
// platform that does not move streams): both directions are missing from then on, and the
// first attempt to reopen them is due at once. After an attempt that leaves a direction
// missing, the next is due RETRY_FIRST later, the wait doubling up to RETRY_LONGEST; a change
// of the devices makes it due at once. A direction comes back when an attempt leaves it
// running. One that has been missing for UNAVAILABLE_AFTER is reported once for that outage.
// (Timing holds these three; tests shorten or lengthen them.)
//
// Pure: the audio thread passes the time and what happened; one thread.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "audio/device_backend/device_port.hpp"

namespace varnel {

inline constexpr std::chrono::milliseconds RETRY_FIRST{100};
inline constexpr std::chrono::milliseconds RETRY_LONGEST{1000};
inline constexpr std::chrono::seconds UNAVAILABLE_AFTER{5};

class ReopenSchedule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Timing {
        std::chrono::milliseconds retry_first = RETRY_FIRST;
        std::chrono::milliseconds retry_longest = RETRY_LONGEST;
        std::chrono::milliseconds unavailable_after = UNAVAILABLE_AFTER;
    };

    ReopenSchedule() = default;
    explicit ReopenSchedule(Timing timing) : timing_(timing) {}

    struct Back {
        Direction direction;
        std::chrono::steady_clock::duration missed;  // how long it was missing
    };

    // The streams went down: every direction still running is missing from now on.
    void lost(TimePoint now);
    // Devices came or went: what is missing is tried again at once.
    void devices_changed(TimePoint now);
    // An attempt was made; which directions run now. Returns those that came back.
    std::vector<Back> attempted(TimePoint now, bool input_running, bool output_running);

    bool missing(Direction direction) const { return state(direction).since.has_value(); }
    bool attempt_due(TimePoint now) const;
    // The directions missing for UNAVAILABLE_AFTER and not told yet in this outage; they count
    // as told from now on.
    std::vector<Direction> take_unavailable(TimePoint now);
    // When an attempt or a report is next due; nothing while everything runs.
    std::optional<TimePoint> next_due() const;

private:
    struct DirectionState {
        std::optional<TimePoint> since;  // missing since
        bool told = false;
    };
    DirectionState& state(Direction d) { return states_[d == Direction::Capture ? 0 : 1]; }
    const DirectionState& state(Direction d) const { return states_[d == Direction::Capture ? 0 : 1]; }
    bool any_missing() const { return missing(Direction::Capture) || missing(Direction::Playback); }

    Timing timing_;
    std::array<DirectionState, 2> states_{};
    TimePoint next_attempt_{};
    int failed_attempts_ = 0;
};

}  // namespace varnel
