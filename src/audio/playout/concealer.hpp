// Concealer: audio for time that has no packet, continued from what was played before it.
//
// In: every stretch of the remote's audio the playout buffer plays (note_played). Out:
// conceal(), as many samples as asked that go on from there: the last pitch period, repeated,
// fading the faster the less periodic the sound was (a steady vowel or tone carries on, noise
// dies away within tens of milliseconds); and continuation(), what conceal() would give next,
// for blending real audio in when it comes back, so that the join is never a step.
//
// It works on the decoded signal, not in the codec: the decoder is never asked to invent the
// lost packet, so the packet after the gap decodes as it was coded instead of from a state
// its own concealment had bent (which for Opus costs the next packets most of their level).
//
// Single-threaded, owned by the playout buffer in the output callback; all storage is
// allocated by the constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnel {

class Concealer {
public:
    Concealer();

    void note_played(std::span<const std::int16_t> samples);
    // Fills `out`; a run of conceal() calls with no note_played() between them is one gap.
    void conceal(std::span<std::int16_t> out);
    void continuation(std::span<std::int16_t> out) const;
    // Forgets what was played (a new sender).
    void reset();

private:
    struct Run {
        std::size_t lag = 0;  // 0: nothing to go on from, silence
        std::size_t phase = 0;
        float gain = 1.0f;
        float decay = 1.0f;  // per sample, from the second period on
        std::size_t produced = 0;
    };
    void start_run();
    static void generate(Run& run, const std::vector<std::int16_t>& period, std::span<std::int16_t> out);

    std::vector<std::int16_t> history_;  // the last samples played, oldest first
    std::size_t history_size_ = 0;
    bool fresh_ = true;  // audio played since the last conceal()
    std::vector<std::int16_t> period_;
    Run run_;
};

}  // namespace varnel
