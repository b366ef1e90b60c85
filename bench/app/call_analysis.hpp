// What the whole-call benchmark makes of its calls: the test peer's stats and onsets and the
// recordings of the microphone and the speaker (TimedRecorder, dated on the wall clock)
// become delays each way, gaps in a steady tone and the time back after a freeze. Functions
// of what was recorded, called on the benchmark's one thread once a call has ended; the
// calls themselves are driven in whole_call_bench.cpp, the table is call_table.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "onset_pairs.hpp"
#include "speaker_analysis.hpp"
#include "timed_recorder.hpp"

namespace varnel::bench {

// The remote's bursts cycle through these, so each burst is known in the speaker recording
// even when the delay jumps by more than their spacing (by up to two spacings either way).
inline const std::vector<double> BURST_TONES_HZ = {500.0, 700.0, 900.0, 1100.0};
inline constexpr double ONSET_THRESHOLD = 0.05;  // full scale 1; the tones are 0.3 (remote) and 0.5 (microphone)
inline constexpr double ONSET_QUIET_MS = 50.0;
inline constexpr double SILENT_BELOW = 0.01;     // RMS of a silent 10 ms block (the tone's is 0.21)

// Back after a freeze: within BACK_WITHIN_MS of the delay just before it (the median of the
// last BASELINE_BURSTS bursts), for BACK_FOR_BURSTS bursts in a row.
inline constexpr double BACK_WITHIN_MS = 20.0;
inline constexpr std::size_t BASELINE_BURSTS = 3;
inline constexpr std::size_t BACK_FOR_BURSTS = 4;  // 2 s at the freeze call's 500 ms

// A receiver's jitter buffer between two of the test peer's "stats" replies: the mean delay
// and target of what it played out meanwhile, and the interarrival jitter at the end.
std::string jitter_buffer_text(const nlohmann::json& before, const nlohmann::json& after);

// The delays of the pairs that found their effect.
std::vector<double> delays_of(const std::vector<testing::OnsetPair>& pairs);
// The times in [from, until).
std::vector<double> within(const std::vector<double>& times, double from, double until);
// A JSON array of numbers (the test peer's onsets).
std::vector<double> json_times(const nlohmann::json& list);

// Where a stretch that should be a steady tone is silent: each silent 10 ms block's start,
// in ms from the start of the stretch.
std::vector<double> silent_block_starts(std::span<const std::int16_t> stretch);
// The share of silent 10 ms blocks in a stretch that should have been a steady tone: the
// silent blocks inside it, and the blocks at its ends before and after the tone.
testing::SilentBlocks steady_tone_gaps(std::span<const std::int16_t> stretch);

// A stretch of one continuous tone, 10 ms block by block: which blocks are silent (RMS below
// SILENT_BELOW) and which are off the tone's level by more than OFF_LEVEL_BY of it, the silent
// ones among them. The level is the median RMS of the blocks that are not silent: the tone as
// this client plays it, whatever gain its path has.
inline constexpr double OFF_LEVEL_BY = 0.5;
struct ToneBlocks {
    std::size_t blocks = 0;
    std::vector<std::size_t> silent;     // indices of the blocks
    std::vector<std::size_t> off_level;  // silent ones included
    double level = 0.0;                  // RMS, full scale 1
    double silent_share() const;
    double off_level_share() const;
};
ToneBlocks tone_blocks(std::span<const std::int16_t> stretch);

// Onsets in a recording, dated on the wall clock.
std::vector<double> recorded_onsets(const testing::TimedRecorder& recorder);
// The remote's bursts in the speaker recording, each labelled with its tone.
std::vector<testing::Onset> recorded_bursts(const testing::TimedRecorder& recorder);
// The first `count` bursts the remote sent from `from` on, labelled by their place in its
// pattern (the test peer's "sent_burst").
std::vector<testing::Onset> sent_bursts(const nlohmann::json& onsets, double from, int count);
// Pairs bursts sent `period_ms` apart with their onsets at the speaker.
std::vector<testing::OnsetPair> pair_bursts(const std::vector<testing::Onset>& sent,
                                            const std::vector<testing::Onset>& heard, double period_ms);

// Every delay of the pairs ("-" for none), for the details under a call; a list that drifts
// steadily through the call (a clock running off) is marked void.
std::string delays_text(const std::vector<testing::OnsetPair>& pairs);

// The remote-to-speaker delay around a freeze of the client, from the bursts paired over the
// freeze call.
struct Recovery {
    std::optional<double> seconds;      // from SIGCONT until back; none: not back
    std::optional<double> baseline_ms;  // the delay it comes back to; none: too few bursts before
    std::string note;                   // how it went, for the details and the verdict
};
Recovery recovery_after_freeze(const std::vector<testing::OnsetPair>& pairs, double frozen_wall, double continued_wall,
                               double period_ms, double observed_s);

}  // namespace varnel::bench
