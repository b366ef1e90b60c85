#include "onset_pairs.hpp"

#include "tone_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace varnel::testing {

namespace {

bool same_tone(const Onset& a, const Onset& b) { return a.label == 0 || b.label == 0 || a.label == b.label; }

}  // namespace

std::vector<OnsetPair> pair_onsets(const std::vector<Onset>& causes, const std::vector<Onset>& effects,
                                   double first_max_ms, double tolerance_ms) {
    const auto by_time = [](const Onset& o, double ms) { return o.ms < ms; };
    std::vector<OnsetPair> pairs;
    std::optional<double> delay;      // of the last pair
    auto next = effects.begin();      // the first effect not yet taken or passed
    for (std::size_t i = 0; i < causes.size(); ++i) {
        const Onset& cause = causes[i];
        OnsetPair pair{cause.ms, std::nullopt};
        auto from = std::lower_bound(next, effects.end(), cause.ms, by_time);
        auto found = effects.end();
        if (!delay) {
            double until = cause.ms + first_max_ms;
            if (cause.label == 0 && i + 1 < causes.size()) until = std::min(until, causes[i + 1].ms);
            for (auto e = from; e != effects.end() && e->ms < until; ++e) {
                if (same_tone(cause, *e)) {
                    found = e;
                    break;
                }
            }
        } else {
            const double expected = cause.ms + *delay;
            for (auto e = std::lower_bound(from, effects.end(), expected - tolerance_ms, by_time);
                 e != effects.end() && e->ms <= expected + tolerance_ms; ++e) {
                if (same_tone(cause, *e) &&
                    (found == effects.end() || std::abs(e->ms - expected) < std::abs(found->ms - expected))) {
                    found = e;
                }
            }
        }
        if (found != effects.end()) {
            pair.effect_ms = found->ms;
            delay = found->ms - cause.ms;
            next = found + 1;
        } else {
            delay.reset();
        }
        pairs.push_back(pair);
    }
    return pairs;
}

std::vector<OnsetPair> pair_onsets(const std::vector<double>& causes_ms, const std::vector<double>& effects_ms,
                                   double first_max_ms, double tolerance_ms) {
    const auto unlabelled = [](const std::vector<double>& times) {
        std::vector<Onset> out;
        for (double ms : times) out.push_back({ms, 0});
        return out;
    };
    return pair_onsets(unlabelled(causes_ms), unlabelled(effects_ms), first_max_ms, tolerance_ms);
}

int tone_label(std::span<const std::int16_t> samples, std::size_t index, const std::vector<double>& tones_hz) {
    constexpr std::size_t SKIP = 240;    // 5 ms: past the onset's own ramp
    constexpr std::size_t SPAN = 1920;   // 40 ms: four windows of the tone analysis
    if (index + SKIP + SPAN > samples.size()) return 0;
    const ToneStats tone = analyse_tone(samples.subspan(index + SKIP, SPAN), 0.02);
    if (tone.loud_windows < 2) return 0;
    for (std::size_t k = 0; k < tones_hz.size(); ++k) {
        if (std::abs(tone.frequency - tones_hz[k]) < 0.1 * tones_hz[k]) return static_cast<int>(k + 1);
    }
    return 0;
}

}  // namespace varnel::testing
