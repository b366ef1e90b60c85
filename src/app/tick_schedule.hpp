// TickSchedule: the loop's 20 ms tick. A tick taken on time keeps the fixed grid (the next
// one falls due one period after the previous due time), so the loop keeps the microphone's
// pace. A tick taken more than TICK_LATE_TOLERANCE after it fell due counts as late: missed
// ticks are not made up, and the next one falls due one period after the late one was taken.
#pragma once

#include <chrono>

namespace varnel {

inline constexpr std::chrono::milliseconds TICK_MS{20};
inline constexpr std::chrono::milliseconds TICK_LATE_TOLERANCE{5};

class TickSchedule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The first tick is due at once.
    explicit TickSchedule(TimePoint start) : due_(start) {}

    TimePoint due() const { return due_; }
    bool ready(TimePoint now) const { return now >= due_; }

    // Marks the due tick as taken at `now` and schedules the next one.
    void take(TimePoint now) {
        if (now - due_ > TICK_LATE_TOLERANCE) {
            due_ = now + TICK_MS;
        } else {
            due_ += TICK_MS;
        }
    }

private:
    TimePoint due_;
};

}  // namespace varnel
