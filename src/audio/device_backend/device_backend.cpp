#include "audio/device_backend/device_backend.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/device_backend/cubeb_layer.hpp"
#include "audio/device_backend/stream_callbacks.hpp"
#include "util/channel.hpp"
#include "util/diagnostics.hpp"
#include "util/platform.hpp"

namespace varnel {

namespace {

constexpr std::chrono::milliseconds LATENCY_REPORT_AFTER{200};

// stop_signal carries no messages: the audio thread wakes when its only sender is destroyed.
struct Stop {};

struct Streams {
    std::unique_ptr<DeviceStream> input;
    std::unique_ptr<DeviceStream> output;
    std::uint32_t output_rate = 0;
};

std::string with_prefix(std::string_view prefix, std::string_view text) {
    std::string s(prefix);
    s.append(text);
    return s;
}

// A configuration the callbacks cannot divide by is refused as unusable.
Status check_config(const DeviceConfig& config) {
    if (config.channels == 0) return make_error("device reports no channels");
    if (config.rate == 0) return make_error("device reports a sample rate of 0 Hz");
    return {};
}

template <class S>
Result<std::unique_ptr<DeviceStream>> build_in(Device& device, std::uint32_t rate,
                                               std::uint16_t channels,
                                               std::shared_ptr<CaptureRing> ring) {
    auto callback = CaptureCallback<S>::create(rate, channels, std::move(ring));
    if (!callback) return make_error(with_prefix("open input: ", callback.error()));
    const auto latency_frames = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(CAPTURE_LATENCY.count()) / 1000);
    auto stream = device.build_input_stream(
        StreamConfig{rate, channels, latency_frames}, InputData<S>(std::move(callback).value()),
        [](std::string_view error) { write_diagnostic("input stream error: ", error); });
    if (!stream) return make_error(with_prefix("open input: ", stream.error()));
    return stream;
}

template <class S>
Result<std::unique_ptr<DeviceStream>> build_out(Device& device, std::uint32_t rate,
                                                std::uint16_t channels, const Pipes& pipes) {
    auto callback = PlaybackCallback<S>::create(rate, channels, pipes.playback, pipes.out_level);
    if (!callback) return make_error(with_prefix("open output: ", callback.error()));
    const auto latency_frames = static_cast<std::uint32_t>(std::uint64_t{rate} * SPEAKER_LATENCY_MS / 1000);
    // The callback owns a decoder and cannot be copied; the stream's function holds it.
    auto owned = std::make_shared<PlaybackCallback<S>>(std::move(callback).value());
    auto stream = device.build_output_stream(
        StreamConfig{rate, channels, latency_frames},
        OutputData<S>([owned](std::span<S> buffer) { (*owned)(buffer); }),
        [](std::string_view error) { write_diagnostic("output stream error: ", error); });
    if (!stream) return make_error(with_prefix("open output: ", stream.error()));
    return stream;
}

Result<std::unique_ptr<DeviceStream>> build_input(Device& device, const DeviceConfig& config,
                                                  const std::shared_ptr<CaptureRing>& ring) {
    switch (config.format) {
        case SampleFormat::I16: return build_in<std::int16_t>(device, config.rate, config.channels, ring);
        case SampleFormat::U16: return build_in<std::uint16_t>(device, config.rate, config.channels, ring);
        case SampleFormat::F32: return build_in<float>(device, config.rate, config.channels, ring);
        default: return make_error(with_prefix("unsupported input sample format ", short_name(config.format)));
    }
}

Result<std::unique_ptr<DeviceStream>> build_output(Device& device, const DeviceConfig& config,
                                                   const Pipes& pipes) {
    switch (config.format) {
        case SampleFormat::I16: return build_out<std::int16_t>(device, config.rate, config.channels, pipes);
        case SampleFormat::U16: return build_out<std::uint16_t>(device, config.rate, config.channels, pipes);
        case SampleFormat::F32: return build_out<float>(device, config.rate, config.channels, pipes);
        default: return make_error(with_prefix("unsupported output sample format ", short_name(config.format)));
    }
}

// Both streams running, or the first failure; whatever was built before it is destroyed on
// the way out.
Result<Streams> build(DeviceLayer& layer, const Pipes& pipes) {
    auto host = layer.default_host();
    auto input_device = host ? host->default_input_device() : nullptr;
    if (!input_device) return make_error("no default input device (microphone)");
    auto output_device = host->default_output_device();
    if (!output_device) return make_error("no default output device (speaker)");

    auto input_config = input_device->default_config();
    if (!input_config) return make_error(with_prefix("input config: ", input_config.error()));
    if (auto ok = check_config(*input_config); !ok) return make_error(with_prefix("input config: ", ok.error()));
    auto output_config = output_device->default_config();
    if (!output_config) return make_error(with_prefix("output config: ", output_config.error()));
    if (auto ok = check_config(*output_config); !ok) return make_error(with_prefix("output config: ", ok.error()));

    auto input = build_input(*input_device, *input_config, pipes.capture);
    if (!input) return make_error(std::move(input).take_error());
    auto output = build_output(*output_device, *output_config, pipes);
    if (!output) return make_error(std::move(output).take_error());

    if (auto started = input.value()->play(); !started) return make_error(with_prefix("start input: ", started.error()));
    if (auto started = output.value()->play(); !started) return make_error(with_prefix("start output: ", started.error()));
    return Streams{std::move(input).value(), std::move(output).value(), output_config->rate};
}

// Nothing when the layer cannot tell.
void report_speaker_latency(DeviceStream& output, std::uint32_t rate) {
    const auto frames = output.output_latency_frames();
    if (!frames || rate == 0) return;
    write_diagnostic("speaker latency: asked for " + std::to_string(SPEAKER_LATENCY_MS) +
                     " ms, the sound server holds " + std::to_string(std::uint64_t{*frames} * 1000 / rate) + " ms");
}

// "5 s", or "200 ms" for a deadline that is not whole seconds.
std::string deadline_text(std::chrono::milliseconds deadline) {
    if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
    return std::to_string(deadline.count()) + " ms";
}

// The audio thread: builds, reports, sleeps until the Guard goes, then destroys the input
// stream and the output stream, in that order.
void run_audio_thread(std::shared_ptr<DeviceLayer> layer, Pipes pipes, Receiver<Stop> stop_rx,
                      Sender<Status> report_tx) {
    set_current_thread_name(AUDIO_THREAD_NAME);
    try {
        auto streams = build(*layer, pipes);
        if (!streams) {
            report_tx.send(make_error(std::move(streams).take_error()));
            return;
        }
        // Nobody waits any more when open gave up at its deadline: the streams go at once.
        const bool wanted = report_tx.send(Status{});
        report_tx.reset();
        if (wanted) {
            // Once the speaker has run for a moment, its latency is what the sound server holds.
            if (!stop_rx.recv_until(std::chrono::steady_clock::now() + LATENCY_REPORT_AFTER) && !stop_rx.closed()) {
                report_speaker_latency(*streams->output, streams->output_rate);
            }
            (void)stop_rx.recv();  // returns once the Guard has destroyed the sending end
        }
        streams->input.reset();
        streams->output.reset();
    } catch (...) {
        // A layer that throws ends the thread; if no report was sent yet, open sees the report
        // channel close without one ("audio thread died").
    }
}

class Guard final : public AudioHandle {
public:
    Guard(Sender<Stop> stop_tx, std::thread thread)
        : stop_tx_(std::move(stop_tx)), thread_(std::move(thread)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() override {
        stop_tx_.reset();
        if (thread_.joinable()) thread_.join();
    }

private:
    Sender<Stop> stop_tx_;
    std::thread thread_;
};

}  // namespace

DeviceBackend::DeviceBackend() : DeviceBackend(std::make_shared<CubebLayer>()) {}

DeviceBackend::DeviceBackend(std::shared_ptr<DeviceLayer> layer, std::chrono::milliseconds open_deadline)
    : layer_(std::move(layer)), open_deadline_(open_deadline) {}

Result<std::unique_ptr<AudioHandle>> DeviceBackend::open(const Pipes& pipes) {
    auto [stop_tx, stop_rx] = make_channel<Stop>();
    auto [report_tx, report_rx] = make_channel<Status>();

    std::thread thread;
    try {
        thread = std::thread(run_audio_thread, layer_, pipes, std::move(stop_rx), std::move(report_tx));
    } catch (const std::system_error& e) {
        return make_error(e.code().message());
    }

    auto report = report_rx.recv_until(std::chrono::steady_clock::now() + open_deadline_);
    if (!report && !report_rx.closed()) {
        // Stuck in the layer (a sound server that never answers). The thread is left to end
        // on its own; it holds what it uses, and the closed channels tell it nobody waits.
        thread.detach();
        return make_error("devices did not start within " + deadline_text(open_deadline_));
    }
    if (!report) {
        thread.detach();  // it ended, or is ending, on its own
        return make_error("audio thread died");
    }
    if (!report->ok()) {
        thread.join();
        return make_error(std::move(*report).take_error());
    }
    return std::unique_ptr<AudioHandle>(std::make_unique<Guard>(std::move(stop_tx), std::move(thread)));
}

}  // namespace varnel
