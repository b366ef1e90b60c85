#include "audio/device_backend/reopen_schedule.hpp"

#include <algorithm>

namespace varnel {

void ReopenSchedule::lost(TimePoint now) {
    for (auto& s : states_) {
        if (!s.since) {
            s.since = now;
            s.told = false;
        }
    }
    next_attempt_ = now;
    failed_attempts_ = 0;
}

void ReopenSchedule::devices_changed(TimePoint now) {
    if (any_missing()) next_attempt_ = std::min(next_attempt_, now);
}

std::vector<ReopenSchedule::Back> ReopenSchedule::attempted(TimePoint now, bool input_running, bool output_running) {
    std::vector<Back> back;
    for (auto [direction, running] : {std::pair{Direction::Capture, input_running}, std::pair{Direction::Playback, output_running}}) {
        DirectionState& s = state(direction);
        if (s.since && running) {
            back.push_back(Back{direction, now - *s.since});
            s = DirectionState{};
        }
    }
    if (any_missing()) {
        const auto wait = std::min<std::chrono::milliseconds>(timing_.retry_first * (1 << std::min(failed_attempts_, 10)),
                                                              std::max(timing_.retry_first, timing_.retry_longest));
        ++failed_attempts_;
        next_attempt_ = now + wait;
    } else {
        failed_attempts_ = 0;
    }
    return back;
}

bool ReopenSchedule::attempt_due(TimePoint now) const { return any_missing() && now >= next_attempt_; }

std::vector<Direction> ReopenSchedule::take_unavailable(TimePoint now) {
    std::vector<Direction> out;
    for (Direction d : {Direction::Capture, Direction::Playback}) {
        DirectionState& s = state(d);
        if (s.since && !s.told && now - *s.since >= timing_.unavailable_after) {
            s.told = true;
            out.push_back(d);
        }
    }
    return out;
}

std::optional<ReopenSchedule::TimePoint> ReopenSchedule::next_due() const {
    if (!any_missing()) return std::nullopt;
    TimePoint due = next_attempt_;
    for (const auto& s : states_) {
        if (s.since && !s.told) due = std::min(due, *s.since + timing_.unavailable_after);
    }
    return due;
}

}  // namespace varnel
