#include "speaker_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace varnel::testing {

namespace {
constexpr double RATE_HZ = 48000.0;
}

double SilentBlocks::share() const {
    return blocks == 0 ? 0.0 : static_cast<double>(silent.size()) / static_cast<double>(blocks);
}

SilentBlocks silent_blocks(std::span<const std::int16_t> samples, std::size_t block, double silent_below,
                           double loud_above) {
    SilentBlocks result;
    const auto limit = static_cast<int>(loud_above * 32768.0);
    const auto loud = [limit](std::int16_t s) { return std::abs(static_cast<int>(s)) > limit; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    if (first >= last || block == 0) return result;
    const std::span<const std::int16_t> span(first, last);
    result.blocks = span.size() / block;
    for (std::size_t b = 0; b < result.blocks; ++b) {
        double sum = 0.0;
        for (std::size_t i = b * block; i < (b + 1) * block; ++i) sum += static_cast<double>(span[i]) * span[i];
        if (std::sqrt(sum / static_cast<double>(block)) / 32768.0 < silent_below) result.silent.push_back(b);
    }
    return result;
}

std::vector<double> burst_onsets_ms(std::span<const std::int16_t> samples, double threshold, double quiet_ms) {
    std::vector<double> onsets;
    const auto limit = static_cast<int>(threshold * 32768.0);
    const auto quiet_samples = static_cast<std::size_t>(quiet_ms * RATE_HZ / 1000.0);
    std::size_t quiet_run = 0;  // only quiet seen in the recording counts
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(static_cast<int>(samples[i])) > limit) {
            if (quiet_run >= quiet_samples) onsets.push_back(static_cast<double>(i) * 1000.0 / RATE_HZ);
            quiet_run = 0;
        } else {
            ++quiet_run;
        }
    }
    return onsets;
}

std::vector<double> grid_offsets_ms(const std::vector<double>& onsets_ms, double period_ms) {
    std::vector<double> offsets;
    if (onsets_ms.empty()) return offsets;
    const double origin = onsets_ms.front();
    for (double t : onsets_ms) {
        const double periods = std::round((t - origin) / period_ms);
        offsets.push_back(t - origin - periods * period_ms);
    }
    return offsets;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace varnel::testing
