#include "speech_signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace varnel::testing {

std::vector<std::int16_t> speech_like(std::size_t samples, double peak) {
    std::vector<std::int16_t> out(samples);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 300.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 170.0 + 50.0 * std::sin(2 * std::numbers::pi * 1.3 * t);
        phase += 2 * std::numbers::pi * f0 / 48000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
        out[i] = static_cast<std::int16_t>(std::clamp(peak * envelope * v + noise(rng), -32768.0, 32767.0));
    }
    return out;
}

}  // namespace varnel::testing
