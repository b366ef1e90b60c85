#include "app/silence_fill.hpp"

#include <algorithm>

#include "dsp/frame.hpp"

namespace varnel {
namespace {

constexpr std::uint64_t FRAME_MS = FRAME_SAMPLES / (SAMPLE_RATE_HZ / 1000);
// Ticks come every 20 ms; a gap of more than this between two calls means the loop was held up.
constexpr std::uint64_t LOOP_HELD_UP_MS = 2 * FRAME_MS;

}  // namespace

void SilenceFill::frame_taken(std::uint64_t at) { covered_ = std::max(covered_, at); }

std::uint32_t SilenceFill::due(std::uint64_t now, std::uint64_t produced) {
    if (produced != produced_ || now > checked_at_ + LOOP_HELD_UP_MS) {
        produced_ = produced;
        heard_at_ = now;
    }
    checked_at_ = now;
    if (now < heard_at_ + MIC_ABSENT_MS) return 0;
    // From the last frame on, or (without a recent one) from the start of the absence.
    covered_ = std::max(covered_, heard_at_ > FRAME_MS ? heard_at_ - FRAME_MS : 0);
    const std::uint64_t frames = (now - std::min(now, covered_)) / FRAME_MS;
    covered_ += frames * FRAME_MS;
    return static_cast<std::uint32_t>(frames);
}

}  // namespace varnel
