// Analysis of what a speaker played (48 kHz mono 16-bit samples), shared by the playout
// tests, the end-to-end tests and the call benchmark.
//
// - silent_blocks(): the 10 ms blocks of a recording that are silent, between the first and
//   the last loud sample: gaps in audio that should have been continuous.
// - burst_onsets_ms() and grid_offsets_ms(): a remote that plays short tone bursts on a fixed
//   period (on its own audio clock) shows the playout delay without any shared clock: each
//   burst's onset in the recording, measured against the grid of that period, moves exactly as
//   the delay moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnel::testing {

struct SilentBlocks {
    std::size_t blocks = 0;           // blocks between the first and last loud sample
    std::vector<std::size_t> silent;  // their indices, counted from that first loud sample
    double share() const;
};

// Blocks of `block` samples whose RMS (full scale 1.0) is below `silent_below`, counted from
// the first sample louder than `loud_above` to the last one.
SilentBlocks silent_blocks(std::span<const std::int16_t> samples, std::size_t block = 480,
                           double silent_below = 0.01, double loud_above = 0.05);

// Onsets of tone bursts, in ms from the start of the recording: the first sample above
// `threshold` (full scale 1.0) after at least `quiet_ms` of the recording below it.
std::vector<double> burst_onsets_ms(std::span<const std::int16_t> samples, double threshold = 0.05,
                                    double quiet_ms = 50.0);

// Each onset's offset from the grid of `period_ms` through the first onset: how much later
// (positive) or earlier than the first burst's delay each burst's delay is. Changes of up to
// half a period either way are told apart.
std::vector<double> grid_offsets_ms(const std::vector<double>& onsets_ms, double period_ms);

double median(std::vector<double> values);

}  // namespace varnel::testing
