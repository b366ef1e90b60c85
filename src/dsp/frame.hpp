#pragma once
#include <cstddef>

namespace varnel {
// One 20 ms frame of 48 kHz mono audio.
inline constexpr std::size_t FRAME_SAMPLES = 960;
inline constexpr unsigned SAMPLE_RATE_HZ = 48000;
}  // namespace varnel
