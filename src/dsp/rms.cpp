#include "dsp/rms.hpp"

#include <cmath>

namespace varnel {

float rms_i16(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (const std::int16_t s : samples) {
        const double x = static_cast<double>(s) / 32768.0;
        sum += x * x;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace varnel
