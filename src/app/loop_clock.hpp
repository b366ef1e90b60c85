// LoopClock: the session loop's view of time — the millisecond clock the echo gate and the
// output level use, the instant tick deadlines are measured in, and the wait for "something
// arrived or the deadline passed". The process uses SystemClock; tests drive the loop with a
// virtual clock so timing rules can be checked without real waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "util/channel.hpp"

namespace varnel {

class LoopClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~LoopClock() = default;
    virtual std::uint64_t now_ms() = 0;
    virtual TimePoint now() = 0;
    // Returns once the waker's generation differs from `seen`, or at the deadline (none: no
    // deadline).
    virtual void wait(Waker& waker, std::uint64_t seen, std::optional<TimePoint> deadline) = 0;
};

class SystemClock final : public LoopClock {
public:
    std::uint64_t now_ms() override;
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait(Waker& waker, std::uint64_t seen, std::optional<TimePoint> deadline) override {
        if (deadline) {
            waker.wait_until(seen, *deadline);
        } else {
            waker.wait(seen);
        }
    }
};

}  // namespace varnel
