#include "tone_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace varnel::testing {
namespace {

constexpr double RATE = 48000.0;
constexpr std::size_t WINDOW = 480;  // 10 ms

double rms(std::span<const std::int16_t> x) {
    double sum = 0.0;
    for (auto s : x) sum += (s / 32768.0) * (s / 32768.0);
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

ToneStats analyse_tone(std::span<const std::int16_t> samples, double min_level) {
    std::vector<double> levels, frequencies;
    for (std::size_t at = 0; at + WINDOW <= samples.size(); at += WINDOW) {
        auto w = samples.subspan(at, WINDOW);
        const double level = rms(w);
        if (level <= min_level) continue;
        levels.push_back(level);
        std::size_t first = 0, last = 0, crossings = 0;
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i - 1] < 0 && w[i] >= 0) {
                if (crossings++ == 0) first = i;
                last = i;
            }
        }
        if (crossings >= 2) {
            frequencies.push_back(static_cast<double>(crossings - 1) * RATE / static_cast<double>(last - first));
        }
    }
    return {levels.size(), median(frequencies), median(levels)};
}

}  // namespace varnel::testing
