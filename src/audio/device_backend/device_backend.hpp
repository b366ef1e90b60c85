// DeviceBackend: the AudioBackend that runs the system's default microphone and speaker, and
// gets them back when they go.
//
// open(pipes, notices) starts the audio thread "varnel-live-audio" and blocks until it
// reports, at most OPEN_DEADLINE. The thread connects to the sound server (a DevicePort),
// opens a stream on the default device of each direction in that device's own rate, channel
// count and sample format (the microphone asks for CAPTURE_LATENCY of buffering, the speaker
// for SPEAKER_LATENCY_MS), starts both and reports success, or reports the first failure
// after destroying whatever it had opened. A sound server that accepts the connection and
// never answers leaves the thread stuck in the port: open then gives up at the deadline and
// leaves the thread behind; should it ever get its streams, it finds nobody waiting and
// destroys them at once.
//
// While the handle lives, the port's threads run the stream callbacks (stream_callbacks.hpp):
// microphone blocks flow into pipes.capture as 48 kHz mono 16-bit audio, and the packets of
// pipes.playback are played out to the speaker, their level going to pipes.out_level. The
// audio thread watches over them:
// - 200 ms after the speaker starts it writes "varnel-live: speaker latency: asked for 40 ms,
//   the sound server holds N ms";
// - when a stream fails (its device went away, the sound server died or restarted), or when
//   the default device changes on a platform that does not move streams itself, it writes
//   one line ("varnel-live: audio devices lost (the microphone's stream failed); reopening
//   them on the default devices"), destroys both streams and reopens them on the current
//   default devices, connecting anew, on the schedule of ReopenSchedule (at once, then after
//   100 ms, doubling up to 1 s). A direction that comes back is reported with one line
//   ("varnel-live: microphone back after 1.25 s"); the speaker starts from the packets that
//   arrive from then on. A direction still missing after 5 s is reported once per outage on
//   `notices`: "the microphone is unavailable; retrying" or "the speaker is unavailable;
//   retrying". The call is not told anything else: the session goes on.
//
// Stopping the handle wakes the audio thread, which destroys the input stream, then the
// output stream, and ends. stop() waits for that at most its budget: a sound server that has
// stopped answering can hold a stream's destruction for half a minute, and the thread is then
// left to finish on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/audio_backend.hpp"
#include "audio/device_backend/device_port.hpp"
#include "audio/device_backend/reopen_schedule.hpp"

namespace varnel {

inline constexpr std::string_view AUDIO_THREAD_NAME = "varnel-live-audio";
// The speaker's buffering asked of the sound server: enough to ride out the scheduling
// delays of a busy machine without an audible gap. PulseAudio asks for a quarter of it at a
// time, 10 ms (a larger one would add its whole buffer to the delay).
inline constexpr std::uint32_t SPEAKER_LATENCY_MS = 40;
inline constexpr std::chrono::seconds OPEN_DEADLINE{5};
// Microphone latency asked of the sound server. PulseAudio then delivers capture in fragments
// of a quarter of it, 20 ms: one per frame, half the wake-ups of 10 ms fragments, and no later
// frames as long as frames start where fragments do (a 20 ms frame waits for its last sample
// either way; stream_callbacks.hpp keeps them lined up across a reopen).
inline constexpr std::chrono::milliseconds CAPTURE_LATENCY{80};

// The backend's waits; tests change them.
struct DeviceTiming {
    std::chrono::milliseconds open_deadline = OPEN_DEADLINE;
    ReopenSchedule::Timing reopen{};
};

class DeviceBackend final : public AudioBackend {
public:
    // On the system's devices through cubeb.
    DeviceBackend();
    explicit DeviceBackend(PortConnector connect, DeviceTiming timing = {});

    // Blocks until both streams run or one step failed, at most the open deadline. Errors
    // (the caller adds its prefix): "devices did not start within 5 s",
    // "no default input device (microphone)", "no default output device (speaker)",
    // "input config: ...", "output config: ...", "unsupported input sample format F64",
    // "unsupported output sample format ...", "open input: ...", "open output: ...",
    // "start input: ...", "start output: ...", "audio thread died", or the operating
    // system's text when the audio thread cannot be started.
    Result<std::unique_ptr<AudioHandle>> open(const Pipes& pipes, Sender<AudioNotice> notices) override;

private:
    PortConnector connect_;
    DeviceTiming timing_;
};

}  // namespace varnel
