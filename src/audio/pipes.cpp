#include "audio/pipes.hpp"

#include <bit>

#include "dsp/clock.hpp"

namespace varnel {

void OutLevel::set(float level) { set_at(level, now_ms()); }

float OutLevel::get() const { return get_at(now_ms()); }

void OutLevel::set_at(float level, std::uint64_t now) {
    // Level first, then the stamp: a reader that sees the new stamp also sees this level.
    level_bits_.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed);
    // +1 so that a set at clock time 0 still leaves a non-zero ("has been set") stamp.
    stamp_ms_.store(now + 1, std::memory_order_release);
}

float OutLevel::get_at(std::uint64_t now) const {
    const std::uint64_t stamp = stamp_ms_.load(std::memory_order_acquire);
    if (stamp == 0) return 0.0f;
    if (now + 1 > stamp + OUT_LEVEL_FRESH_MS) return 0.0f;
    return std::bit_cast<float>(level_bits_.load(std::memory_order_relaxed));
}

Pipes Pipes::create() {
    return Pipes{std::make_shared<CaptureRing>(CAPTURE_RING_SAMPLES),
                 std::make_shared<PlaybackQueue>(),
                 std::make_shared<OutLevel>(),
                 std::make_shared<PlayoutReport>()};
}

}  // namespace varnel
