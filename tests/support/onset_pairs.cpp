#include "onset_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace varnel::testing {

std::vector<OnsetPair> pair_onsets(const std::vector<double>& causes_ms, const std::vector<double>& effects_ms,
                                   double first_max_ms, double tolerance_ms) {
    std::vector<OnsetPair> pairs;
    std::optional<double> delay;  // of the last pair
    auto next = effects_ms.begin();  // the first effect not yet taken or passed
    for (std::size_t i = 0; i < causes_ms.size(); ++i) {
        const double cause = causes_ms[i];
        OnsetPair pair{cause, std::nullopt};
        auto from = std::lower_bound(next, effects_ms.end(), cause);
        if (!delay) {
            const double until = std::min(i + 1 < causes_ms.size() ? causes_ms[i + 1] : cause + first_max_ms,
                                          cause + first_max_ms);
            if (from != effects_ms.end() && *from < until) next = from;
            else from = effects_ms.end();
        } else {
            const double expected = cause + *delay;
            auto best = effects_ms.end();
            for (auto e = std::lower_bound(from, effects_ms.end(), expected - tolerance_ms);
                 e != effects_ms.end() && *e <= expected + tolerance_ms; ++e) {
                if (best == effects_ms.end() || std::abs(*e - expected) < std::abs(*best - expected)) best = e;
            }
            from = best;
        }
        if (from != effects_ms.end()) {
            pair.effect_ms = *from;
            delay = *from - cause;
            next = from + 1;
        } else {
            delay.reset();
        }
        pairs.push_back(pair);
    }
    return pairs;
}

std::vector<std::size_t> onset_indices(std::span<const std::int16_t> samples, double threshold,
                                       std::size_t quiet_samples) {
    std::vector<std::size_t> onsets;
    const auto limit = static_cast<int>(threshold * 32768.0);
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(static_cast<int>(samples[i])) > limit) {
            if (quiet >= quiet_samples) onsets.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

std::vector<double> onset_times_ms(std::span<const std::int16_t> samples, double threshold, std::size_t quiet_samples,
                                   const std::function<std::optional<double>(std::size_t)>& date) {
    std::vector<double> times;
    for (std::size_t i : onset_indices(samples, threshold, quiet_samples)) {
        if (auto at = date(i)) times.push_back(*at);
    }
    return times;
}

SilentShare silent_block_share(std::span<const std::int16_t> stretch, std::size_t block, double silent_below) {
    SilentShare result;
    if (block == 0) return result;
    result.blocks = stretch.size() / block;
    for (std::size_t b = 0; b < result.blocks; ++b) {
        double sum = 0.0;
        for (std::size_t i = b * block; i < (b + 1) * block; ++i) {
            const double s = stretch[i] / 32768.0;
            sum += s * s;
        }
        if (std::sqrt(sum / static_cast<double>(block)) < silent_below) ++result.silent;
    }
    return result;
}

}  // namespace varnel::testing
