// Delays between onsets seen in two places, for latency measurements with one clock: a
// tone switched on somewhere (the causes: a microphone, a remote that starts a burst) and
// the same tone's onset where it arrives (the effects: what the remote receives, a
// recording of the speaker). Both lists are times in ms on the same clock, in order.
//
// Also the onsets and silent blocks of a 48 kHz mono recording, as the call benchmark needs
// them: onset_times_ms() picks the onsets out of a recording whose samples are dated by a
// function (TimedRecorder::wall_ms), silent_block_share() says how much of a stretch that
// should have been continuous tone was silent instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace varnel::testing {

// An onset: when, and which of several tones it is (0: unknown, matches any).
struct Onset {
    double ms = 0.0;
    int label = 0;
};

struct OnsetPair {
    double cause_ms = 0.0;
    std::optional<double> effect_ms;  // none: no onset arrived for it in time
    std::optional<double> delay_ms() const {
        return effect_ms ? std::optional<double>(*effect_ms - cause_ms) : std::nullopt;
    }
};

// Pairs each cause with its effect, following the delay as it changes. A cause and an effect
// pair only when their labels match (or either is 0). The first cause (and any cause after
// one left unpaired) takes the first matching effect at or after it within first_max_ms
// (and, unlabelled, before the next cause). Every other cause takes the matching effect
// nearest to where the last delay puts it, if one lies within tolerance_ms of there and at
// or after the cause. Effects are taken in order, each once. So the delay may grow past the
// causes' spacing as long as it moves by less than tolerance_ms from one cause to the next;
// with bursts labelled in a cycle of n tones, a jump of up to about n/2 spacings is told
// right. An effect before any cause, or a second onset within one tone (a gap in it), is
// left out.
std::vector<OnsetPair> pair_onsets(const std::vector<Onset>& causes, const std::vector<Onset>& effects,
                                   double first_max_ms, double tolerance_ms);
// Unlabelled onsets.
std::vector<OnsetPair> pair_onsets(const std::vector<double>& causes_ms, const std::vector<double>& effects_ms,
                                   double first_max_ms, double tolerance_ms);

// Sample indices of onsets: the first sample louder than `threshold` (full scale 1.0) after
// at least `quiet_samples` quieter ones; the start of the recording does not count as quiet.
std::vector<std::size_t> onset_indices(std::span<const std::int16_t> samples, double threshold,
                                       std::size_t quiet_samples);

// Those onsets dated by `date` (index -> ms); onsets it cannot date are left out.
std::vector<double> onset_times_ms(std::span<const std::int16_t> samples, double threshold, std::size_t quiet_samples,
                                   const std::function<std::optional<double>(std::size_t)>& date);

// Which of `tones_hz` sounds just after sample `index` (48 kHz): 1 + its position in the
// list, or 0 when none is within 10 % of the frequency measured over the 40 ms from 5 ms
// after the onset (or too little of it is loud).
int tone_label(std::span<const std::int16_t> samples, std::size_t index, const std::vector<double>& tones_hz);

struct SilentShare {
    std::size_t blocks = 0;  // whole blocks in the stretch
    std::size_t silent = 0;  // of which RMS below the limit
    double share() const { return blocks == 0 ? 1.0 : static_cast<double>(silent) / static_cast<double>(blocks); }
};

// The stretch cut in blocks of `block` samples (10 ms at 48 kHz by default); a block is
// silent when its RMS (full scale 1.0) is below `silent_below`. An empty stretch is all
// silent: nothing was played.
SilentShare silent_block_share(std::span<const std::int16_t> stretch, std::size_t block = 480,
                               double silent_below = 0.01);

}  // namespace varnel::testing
