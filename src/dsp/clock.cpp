#include "dsp/clock.hpp"

#include <chrono>

namespace varnel {

std::uint64_t now_ms() {
    using Clock = std::chrono::steady_clock;
    // Initialised exactly once, by whichever thread calls first (thread-safe static init).
    static const Clock::time_point start = Clock::now();
    const auto elapsed = Clock::now() - start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace varnel
