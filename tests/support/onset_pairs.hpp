// Delays between onsets seen in two places, for latency measurements with one clock: a
// tone switched on somewhere (the causes: a microphone, a remote that starts a burst) and
// the same tone's onset where it arrives (the effects: what the remote receives, a
// recording of the speaker). Both lists are times in ms on the same clock, in order.
//
// tone_label() tells which of several tones a burst in a recording is, so that bursts can be
// paired by tone (the onsets themselves come from speaker_analysis.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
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

// Which of `tones_hz` sounds just after sample `index` (48 kHz): 1 + its position in the
// list, or 0 when none is within 10 % of the frequency measured over the 40 ms from 5 ms
// after the onset (or too little of it is loud).
int tone_label(std::span<const std::int16_t> samples, std::size_t index, const std::vector<double>& tones_hz);

}  // namespace varnel::testing
