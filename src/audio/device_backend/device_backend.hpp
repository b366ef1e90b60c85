// DeviceBackend: the AudioBackend that runs the system's default microphone and speaker.
//
// open(pipes) starts the audio thread "varnel-live-audio" and blocks until it reports, at
// most OPEN_DEADLINE. The thread builds both streams through a DeviceLayer (default host;
// default input and output device; their default configurations; an input and an output
// stream in each device's own rate, channel count and sample format; the input asks for
// CAPTURE_LATENCY), starts them and reports success, or reports the first failure after
// destroying whatever it had built. On success open returns the Guard. A sound server that
// accepts the connection and never answers leaves the thread stuck in the layer: open then
// gives up at the deadline and leaves the thread behind; should it ever get its streams, it
// finds nobody waiting and destroys them at once.
//
// While the Guard lives, the layer's threads run the stream callbacks (stream_callbacks.hpp):
// microphone blocks flow into pipes.capture as 48 kHz mono 16-bit audio, and the packets of
// pipes.playback are played out to the speaker (SPEAKER_LATENCY_MS of buffering asked for),
// their level going to pipes.out_level. The audio thread only sleeps, after one diagnostic
// line 200 ms in: "varnel-live: speaker latency: asked for 40 ms, the sound server holds N ms". A stream error while running becomes
// one line on stderr ("varnel-live: input stream error: ..." or "... output stream error: ...");
// nothing else happens, the stream is not rebuilt.
//
// Destroying the Guard wakes the audio thread, which destroys the input stream, then the
// output stream, and ends; the destructor returns once it has ended. From then on the rings
// receive nothing from the devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/audio_backend.hpp"
#include "audio/device_backend/device_layer.hpp"

namespace varnel {

inline constexpr std::string_view AUDIO_THREAD_NAME = "varnel-live-audio";
// The speaker's buffering asked of the sound server: enough to ride out the scheduling
// delays of a busy machine without an audible gap.
inline constexpr std::uint32_t SPEAKER_LATENCY_MS = 40;
inline constexpr std::chrono::seconds OPEN_DEADLINE{5};
// Microphone latency asked of the layer. PulseAudio then delivers capture in fragments of a
// quarter of it, 10 ms, instead of the minimum's 6 ms: fewer wake-ups, no later frames (a
// 20 ms frame waits for its last sample either way).
inline constexpr std::chrono::milliseconds CAPTURE_LATENCY{40};

class DeviceBackend final : public AudioBackend {
public:
    // On the system's devices through cubeb.
    DeviceBackend();
    explicit DeviceBackend(std::shared_ptr<DeviceLayer> layer,
                           std::chrono::milliseconds open_deadline = OPEN_DEADLINE);

    // Blocks until both streams run or one step failed, at most the open deadline. Errors
    // (the caller adds its prefix): "devices did not start within 5 s",
    // "no default input device (microphone)", "no default output device (speaker)",
    // "input config: ...", "output config: ...", "unsupported input sample format F64",
    // "unsupported output sample format ...", "open input: ...", "open output: ...",
    // "start input: ...", "start output: ...", "audio thread died", or the operating
    // system's text when the audio thread cannot be started.
    Result<std::unique_ptr<AudioHandle>> open(const Pipes& pipes) override;

private:
    std::shared_ptr<DeviceLayer> layer_;
    std::chrono::milliseconds open_deadline_;
};

}  // namespace varnel
