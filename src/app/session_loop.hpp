// run: the session loop. It owns the voice session from the first command to "closed".
//
// It waits on five sources, tried each time in a rotation that starts at a random one:
// Input items from the stdin reader, PeerEvent values from the peer's callbacks, AudioNotice
// values from the audio backend, and, once a peer exists, the microphone (a whole frame is
// queued in the capture ring; the input callback wakes the loop when one completes) and the
// 20 ms tick. Commands start the session, apply the answer, mute or stop; peer events feed
// readiness, "dc_error" and the end of the session; audio notices become "error" events that
// do not end it. The encoder follows what the answer asks of our Opus stream and, with in-band
// FEC, the loss the remote reports (expected_loss.hpp). The microphone's clock is the master:
// every frame it completes goes through the echo gate and the mute flag (judged at the frame's
// own capture time) into the encoder and the peer, in order and exactly once, as soon as the
// loop gets to it (capture_reader.hpp); while it delivers nothing, silence frames keep the
// stream on the wall clock (silence_fill.hpp). The tick reports readiness, phase, levels and
// dropped frames. Every event of the process leaves through the event sender. Steps that wait
// (start, applying the answer, sending, closing) run in place, one thing at a time, on the
// calling thread; closing takes at most CLOSE_WAIT_S, devices included.
#pragma once

#include <cstdint>
#include <memory>

#include "app/loop_clock.hpp"
#include "app/session_start.hpp"
#include "audio/audio_backend.hpp"
#include "audio/pipes.hpp"
#include "dsp/frame.hpp"
#include "protocol/event.hpp"
#include "protocol/input.hpp"
#include "util/channel.hpp"

namespace varnel {

inline constexpr std::uint32_t LEVELS_EVERY = 5;
inline constexpr std::chrono::seconds CLOSE_WAIT_S{2};

struct EchoGateSettings {
    std::uint64_t hold_ms = 300;
    float remote_threshold = 0.01f;
    float barge_in_threshold = 0.12f;
};

struct SessionLoopArgs {
    Receiver<Input> input;
    Sender<Event> events;
    Pipes pipes;
    std::unique_ptr<AudioBackend> backend;
    PeerFactory make_peer;
    EchoGateSettings gate{};
    // The loop's clock; the system clock when empty.
    std::shared_ptr<LoopClock> clock;
};

void run(SessionLoopArgs args);

}  // namespace varnel
