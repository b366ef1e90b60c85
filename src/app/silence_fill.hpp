// SilenceFill: keeps the uplink on the wall clock while the microphone delivers nothing.
//
// The microphone's clock is the master only while it runs. When it delivers nothing for
// MIC_ABSENT_MS (a switch of the default device, a sound server restarting or stalled), time
// passes that no sample accounts for. The loop then sends silence frames for it, one for each
// 20 ms as the time passes (those already due go at once), so that the remote keeps receiving
// a steady stream whose timestamps follow the wall clock; once the microphone delivers again
// its frames follow the silence. A remote's jitter buffer has nothing to handle then: no
// stretch without packets to conceal, no late packets, no timestamp jump to resynchronise on.
//
// Absence is judged only over time the loop itself was awake for. After the loop was held up
// (most often with the whole process, microphone callbacks included), the microphone gets a
// fresh MIC_ABSENT_MS to hand over what the sound server kept meanwhile, so a stall of the
// helper never turns into silence on the wire. A stall of the sound server itself does: its
// audio comes late, after the silence, and the remote's buffer works the surplus off.
//
// In: the loop's time, the capture ring's produced() count, and the capture time of every
// microphone frame taken. Out: how many silence frames are due. Pure; the loop's thread.
#pragma once

#include <cstdint>

namespace varnel {

inline constexpr std::uint64_t MIC_ABSENT_MS = 60;

class SilenceFill {
public:
    // A microphone frame was taken, captured up to `at` (ms).
    void frame_taken(std::uint64_t at);
    // Called on every tick: the silence frames due at `now`. `produced` moves whenever the
    // microphone delivers.
    std::uint32_t due(std::uint64_t now, std::uint64_t produced);
    // The time the frames taken and the silence due so far cover (ms).
    std::uint64_t covered() const { return covered_; }

private:
    std::uint64_t covered_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t heard_at_ = 0;    // the microphone last delivered, as far as the loop knows
    std::uint64_t checked_at_ = 0;  // the last call
};

}  // namespace varnel
