#pragma once
#include <cstdint>
#include <span>

namespace varnel {
// RMS level of 16-bit samples on the scale where 1.0 is full scale; 0.0 when empty.
float rms_i16(std::span<const std::int16_t> samples);
}
