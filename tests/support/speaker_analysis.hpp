// Analysis of what a speaker played (48 kHz mono 16-bit samples), shared by the playout
// tests, the end-to-end tests and the call benchmark.
//
// - silent_blocks(): the 10 ms blocks of a recording that are silent, between the first and the
//   last loud sample: gaps in audio that should have been continuous.
// - burst_onsets_ms() and grid_offsets_ms(): a remote that plays short tone bursts on a fixed
//   period (on its own audio clock) shows the playout delay without any shared clock: each
//   burst's onset in the recording, measured against the grid of that period, moves exactly as
//   the delay moves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnel::testing {

inline constexpr double SPEAKER_RATE_HZ = 48000.0;

struct SilentBlocks {
    std::size_t blocks = 0;           // 10 ms blocks between the first and last loud sample
    std::vector<std::size_t> silent;  // indices (in blocks from that first loud sample)
    double share() const { return blocks == 0 ? 0.0 : static_cast<double>(silent.size()) / static_cast<double>(blocks); }
};

// Blocks of `block` samples whose RMS (full scale 1.0) is below `silent_below`, counted from
// the first sample louder than `loud_above` to the last one.
inline SilentBlocks silent_blocks(std::span<const std::int16_t> samples, std::size_t block = 480,
                                  double silent_below = 0.01, double loud_above = 0.05) {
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

// Onsets of tone bursts, in ms from the start of the recording: the first sample above
// `threshold` (full scale 1.0) after at least `quiet_ms` of the recording below it.
inline std::vector<double> burst_onsets_ms(std::span<const std::int16_t> samples, double threshold = 0.05,
                                           double quiet_ms = 50.0) {
    std::vector<double> onsets;
    const auto limit = static_cast<int>(threshold * 32768.0);
    const auto quiet_samples = static_cast<std::size_t>(quiet_ms * SPEAKER_RATE_HZ / 1000.0);
    std::size_t quiet_run = 0;  // only quiet seen in the recording counts
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(static_cast<int>(samples[i])) > limit) {
            if (quiet_run >= quiet_samples) onsets.push_back(static_cast<double>(i) * 1000.0 / SPEAKER_RATE_HZ);
            quiet_run = 0;
        } else {
            ++quiet_run;
        }
    }
    return onsets;
}

// Each onset's offset from the grid of `period_ms` through the first onset: how much later
// (positive) or earlier than the first burst's delay each burst's delay is. Changes of up to
// half a period either way are told apart.
inline std::vector<double> grid_offsets_ms(const std::vector<double>& onsets_ms, double period_ms) {
    std::vector<double> offsets;
    if (onsets_ms.empty()) return offsets;
    const double origin = onsets_ms.front();
    for (double t : onsets_ms) {
        const double periods = std::round((t - origin) / period_ms);
        offsets.push_back(t - origin - periods * period_ms);
    }
    return offsets;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace varnel::testing
