#include "audio/device_backend/device_backend.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/device_backend/cubeb_port.hpp"
#include "audio/device_backend/reopen_schedule.hpp"
#include "audio/device_backend/stream_callbacks.hpp"
#include "util/diagnostics.hpp"
#include "util/platform.hpp"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds LATENCY_REPORT_AFTER{200};

std::string with_prefix(std::string_view prefix, std::string_view text) {
    std::string s(prefix);
    s.append(text);
    return s;
}

std::size_t index_of(Direction d) { return d == Direction::Capture ? 0 : 1; }
const char* device_name(Direction d) { return d == Direction::Capture ? "microphone" : "speaker"; }

// What the handle, the audio thread and the port's callbacks share. The callbacks only set a
// flag and wake the audio thread, which does the work.
struct Control {
    Waker waker;
    std::atomic<bool> stop{false};
    std::atomic<bool> devices_changed{false};

    std::mutex ended_mutex;
    std::condition_variable ended_cv;
    bool ended = false;

    void request_stop() {
        stop = true;
        waker.notify();
    }
    void mark_ended() {
        {
            std::lock_guard lock(ended_mutex);
            ended = true;
        }
        ended_cv.notify_all();
    }
    bool wait_ended(std::chrono::milliseconds budget) {
        std::unique_lock lock(ended_mutex);
        return ended_cv.wait_for(lock, budget, [&] { return ended; });
    }
};

// A running stream and the flag its failure callback sets.
struct Running {
    std::unique_ptr<DeviceStream> stream;
    std::shared_ptr<std::atomic<bool>> failed;
    std::string device_id;  // the default device it was opened on
    std::uint32_t rate = 0;
};

// A configuration the callbacks cannot divide by is refused as unusable.
Status check_config(const DeviceConfig& config) {
    if (config.channels == 0) return make_error("device reports no channels");
    if (config.rate == 0) return make_error("device reports a sample rate of 0 Hz");
    return {};
}

FailureCallback flag_failure(const std::shared_ptr<std::atomic<bool>>& failed, const std::shared_ptr<Control>& control) {
    return [failed, control] {
        failed->store(true);
        control->waker.notify();
    };
}

template <class S>
Result<std::unique_ptr<DeviceStream>> open_in(DevicePort& port, const DeviceConfig& config, const Pipes& pipes,
                                              FailureCallback failed) {
    auto callback = CaptureCallback<S>::create(config.rate, config.channels, pipes.capture);
    if (!callback) return make_error(with_prefix("open input: ", callback.error()));
    const auto latency_frames = static_cast<std::uint32_t>(std::uint64_t{config.rate} *
                                                           static_cast<std::uint64_t>(CAPTURE_LATENCY.count()) / 1000);
    auto stream = port.open_input(StreamConfig{config.rate, config.channels, latency_frames},
                                  InputData<S>(std::move(callback).value()), std::move(failed));
    if (!stream) return make_error(with_prefix("open input: ", stream.error()));
    return stream;
}

template <class S>
Result<std::unique_ptr<DeviceStream>> open_out(DevicePort& port, const DeviceConfig& config, const Pipes& pipes,
                                               FailureCallback failed) {
    auto callback = PlaybackCallback<S>::create(config.rate, config.channels, pipes.playback, pipes.out_level,
                                                &PlayoutClock::now, pipes.playout_report);
    if (!callback) return make_error(with_prefix("open output: ", callback.error()));
    const auto latency_frames = static_cast<std::uint32_t>(std::uint64_t{config.rate} * SPEAKER_LATENCY_MS / 1000);
    // The callback owns a decoder and cannot be copied; the stream's function holds it.
    auto owned = std::make_shared<PlaybackCallback<S>>(std::move(callback).value());
    auto stream = port.open_output(StreamConfig{config.rate, config.channels, latency_frames},
                                   OutputData<S>([owned](std::span<S> buffer) { (*owned)(buffer); }),
                                   std::move(failed));
    if (!stream) return make_error(with_prefix("open output: ", stream.error()));
    return stream;
}

// By the device's sample format.
Result<std::unique_ptr<DeviceStream>> open_stream(DevicePort& port, Direction direction, const DeviceConfig& config,
                                                  const Pipes& pipes, FailureCallback failed) {
    const bool input = direction == Direction::Capture;
    switch (config.format) {
        case SampleFormat::I16:
            return input ? open_in<std::int16_t>(port, config, pipes, std::move(failed))
                         : open_out<std::int16_t>(port, config, pipes, std::move(failed));
        case SampleFormat::F32:
            return input ? open_in<float>(port, config, pipes, std::move(failed))
                         : open_out<float>(port, config, pipes, std::move(failed));
        default:
            return make_error(with_prefix(input ? "unsupported input sample format " : "unsupported output sample format ",
                                          short_name(config.format)));
    }
}

// The stream of one direction on the port's current default device, opened but not started.
Result<Running> open_direction(DevicePort& port, Direction direction, const Pipes& pipes,
                               const std::shared_ptr<Control>& control) {
    const bool input = direction == Direction::Capture;
    auto device = port.default_device(direction);
    if (!device) {
        return make_error(input ? "no default input device (microphone)" : "no default output device (speaker)");
    }
    const char* config_prefix = input ? "input config: " : "output config: ";
    if (!device->config) return make_error(with_prefix(config_prefix, device->config.error()));
    const DeviceConfig& config = *device->config;
    if (auto ok = check_config(config); !ok) return make_error(with_prefix(config_prefix, ok.error()));

    Running running;
    running.failed = std::make_shared<std::atomic<bool>>(false);
    running.device_id = device->id;
    running.rate = config.rate;
    auto stream = open_stream(port, direction, config, pipes, flag_failure(running.failed, control));
    if (!stream) return make_error(std::move(stream).take_error());
    running.stream = std::move(stream).value();
    return running;
}

Status start_direction(Running& running, Direction direction) {
    if (auto started = running.stream->start(); !started) {
        return make_error(with_prefix(direction == Direction::Capture ? "start input: " : "start output: ", started.error()));
    }
    return {};
}

// "1.25 s"
std::string seconds_text(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
    return text;
}

// "5 s", or "200 ms" for a deadline that is not whole seconds.
std::string deadline_text(std::chrono::milliseconds deadline) {
    if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
    return std::to_string(deadline.count()) + " ms";
}

// The audio thread: opens, reports to open(), then keeps the devices running until stopped.
class AudioThread {
public:
    AudioThread(PortConnector connect, Pipes pipes, Sender<AudioNotice> notices, std::shared_ptr<Control> control,
                ReopenSchedule::Timing timing)
        : connect_(std::move(connect)), pipes_(std::move(pipes)), notices_(std::move(notices)),
          control_(std::move(control)), schedule_(timing) {}

    void run(Sender<Status> report) {
        set_current_thread_name(AUDIO_THREAD_NAME);
        auto opened = open_both();
        if (!opened) {
            report.send(std::move(opened));
            return;
        }
        // Nobody waits any more when open gave up at its deadline: the streams go at once.
        const bool wanted = report.send(Status{});
        report.reset();
        if (wanted) {
            latency_report_at_ = Clock::now() + LATENCY_REPORT_AFTER;
            supervise();
        }
        close_streams();
    }

private:
    Running& stream(Direction d) { return streams_[index_of(d)]; }

    // Both streams, started; or the first failure, with what was opened destroyed.
    Status open_both() {
        port_ = connect_();
        server_ = port_->server();
        for (Direction d : {Direction::Capture, Direction::Playback}) {
            auto running = open_direction(*port_, d, pipes_, control_);
            if (!running) {
                close_streams();
                return make_error(std::move(running).take_error());
            }
            stream(d) = std::move(running).value();
        }
        for (Direction d : {Direction::Capture, Direction::Playback}) {
            if (auto started = start_direction(stream(d), d); !started) {
                close_streams();
                return started;
            }
        }
        watch(*port_);
        return {};
    }

    void watch(DevicePort& port) {
        port.watch_devices([control = control_] {
            control->devices_changed = true;
            control->waker.notify();
        });
    }

    // Input first: nothing more is captured once it is gone.
    void close_streams() {
        stream(Direction::Capture) = Running{};
        stream(Direction::Playback) = Running{};
    }

    void supervise() {
        while (true) {
            const std::uint64_t seen = control_->waker.generation();
            if (control_->stop) return;
            const auto now = Clock::now();

            if (const char* reason = failure()) lose(now, reason);
            if (control_->devices_changed.exchange(false)) {
                if (schedule_.missing(Direction::Capture) || schedule_.missing(Direction::Playback)) {
                    schedule_.devices_changed(now);
                } else if (!port_->streams_follow_default() && default_moved()) {
                    lose(now, "the default device changed");
                }
            }
            if (schedule_.attempt_due(now)) reopen();
            for (Direction d : schedule_.take_unavailable(Clock::now())) {
                notices_.send(AudioNotice{std::string("the ") + device_name(d) + " is unavailable; retrying"});
            }
            if (latency_report_at_ && Clock::now() >= *latency_report_at_) {
                latency_report_at_.reset();
                report_speaker_latency();
            }

            auto deadline = schedule_.next_due();
            if (latency_report_at_ && (!deadline || *latency_report_at_ < *deadline)) deadline = latency_report_at_;
            if (deadline) {
                control_->waker.wait_until(seen, *deadline);
            } else {
                control_->waker.wait(seen);
            }
        }
    }

    // Why the running streams must be reopened, or null.
    const char* failure() const {
        const auto failed = [&](Direction d) {
            const Running& r = streams_[index_of(d)];
            return r.stream && r.failed->load();
        };
        const bool input = failed(Direction::Capture), output = failed(Direction::Playback);
        if (input && output) return "both streams failed";
        if (input) return "the microphone's stream failed";
        if (output) return "the speaker's stream failed";
        return nullptr;
    }

    bool default_moved() {
        for (Direction d : {Direction::Capture, Direction::Playback}) {
            const Running& r = stream(d);
            if (!r.stream) continue;
            auto device = port_->default_device(d);
            if (device && device->id != r.device_id) return true;
        }
        return false;
    }

    // Both streams go down (the other one with the failed one: a device that went away has
    // usually moved the default of the other direction too) and are reopened on the defaults.
    void lose(Clock::time_point now, std::string_view reason) {
        write_diagnostic("audio devices lost (", reason, "); reopening them on the default devices");
        close_streams();
        port_.reset();
        latency_report_at_.reset();
        schedule_.lost(now);
    }

    // Opens and starts what is missing, connecting anew unless a stream still runs on the
    // connection.
    void reopen() {
        if (!port_) {
            port_ = connect_();
            // cubeb falls back to a backend without devices while the sound server is away.
            if (port_->server() != server_) {
                port_.reset();
            } else {
                watch(*port_);
            }
        }
        for (Direction d : {Direction::Capture, Direction::Playback}) {
            if (!port_ || !schedule_.missing(d)) continue;
            auto running = open_direction(*port_, d, pipes_, control_);
            if (!running) continue;
            // The speaker starts from the packets that arrive from now on.
            if (d == Direction::Playback) pipes_.playback->drain([](const RtpPacket&) {});
            if (!start_direction(running.value(), d)) continue;
            stream(d) = std::move(running).value();
            if (d == Direction::Playback) latency_report_at_ = Clock::now() + LATENCY_REPORT_AFTER;
        }
        const bool input = stream(Direction::Capture).stream != nullptr;
        const bool output = stream(Direction::Playback).stream != nullptr;
        // A connection with no stream running on it may be one the sound server has dropped
        // meanwhile: the next attempt connects anew.
        if (!input && !output) port_.reset();
        const auto back = schedule_.attempted(Clock::now(), input, output);
        for (const auto& b : back) write_diagnostic(device_name(b.direction), " back after ", seconds_text(b.missed));
    }

    // Nothing when the port cannot tell.
    void report_speaker_latency() {
        const Running& output = stream(Direction::Playback);
        if (!output.stream || output.rate == 0) return;
        const auto frames = output.stream->latency_frames();
        if (!frames) return;
        write_diagnostic("speaker latency: asked for " + std::to_string(SPEAKER_LATENCY_MS) +
                         " ms, the sound server holds " + std::to_string(std::uint64_t{*frames} * 1000 / output.rate) + " ms");
    }

    PortConnector connect_;
    Pipes pipes_;
    Sender<AudioNotice> notices_;
    std::shared_ptr<Control> control_;

    std::unique_ptr<DevicePort> port_;
    std::string server_;  // the sound server of the first connection
    std::array<Running, 2> streams_;
    ReopenSchedule schedule_;
    std::optional<Clock::time_point> latency_report_at_;
};

void run_audio_thread(PortConnector connect, Pipes pipes, Sender<AudioNotice> notices,
                      std::shared_ptr<Control> control, ReopenSchedule::Timing timing, Sender<Status> report) {
    struct Ended {
        Control& control;
        ~Ended() { control.mark_ended(); }
    } ended{*control};
    try {
        AudioThread(std::move(connect), std::move(pipes), std::move(notices), control, timing)
            .run(std::move(report));
    } catch (...) {
        // A port that throws ends the thread; if no report was sent yet, open sees the report
        // channel close without one ("audio thread died").
    }
}

class Guard final : public AudioHandle {
public:
    Guard(std::shared_ptr<Control> control, std::thread thread)
        : control_(std::move(control)), thread_(std::move(thread)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() override { (void)stop(AUDIO_STOP_WAIT); }

    bool stop(std::chrono::milliseconds budget) override {
        if (!thread_.joinable()) return stopped_in_time_;
        control_->request_stop();
        stopped_in_time_ = control_->wait_ended(budget);
        if (stopped_in_time_) {
            thread_.join();
        } else {
            thread_.detach();  // held by a sound server that does not answer; it ends on its own
        }
        return stopped_in_time_;
    }

private:
    std::shared_ptr<Control> control_;
    std::thread thread_;
    bool stopped_in_time_ = true;
};

}  // namespace

DeviceBackend::DeviceBackend() : DeviceBackend(&connect_cubeb) {}

DeviceBackend::DeviceBackend(PortConnector connect, DeviceTiming timing)
    : connect_(std::move(connect)), timing_(timing) {}

Result<std::unique_ptr<AudioHandle>> DeviceBackend::open(const Pipes& pipes, Sender<AudioNotice> notices) {
    auto control = std::make_shared<Control>();
    auto [report_tx, report_rx] = make_channel<Status>();

    std::thread thread;
    try {
        thread = std::thread(run_audio_thread, connect_, pipes, std::move(notices), control, timing_.reopen,
                             std::move(report_tx));
    } catch (const std::system_error& e) {
        return make_error(e.code().message());
    }

    auto report = report_rx.recv_until(Clock::now() + timing_.open_deadline);
    if (!report && !report_rx.closed()) {
        // Stuck in the port (a sound server that never answers). The thread is left to end on
        // its own; it holds what it uses, and the closed channel tells it nobody waits.
        control->request_stop();
        thread.detach();
        return make_error("devices did not start within " + deadline_text(timing_.open_deadline));
    }
    if (!report) {
        thread.detach();  // it ended, or is ending, on its own
        return make_error("audio thread died");
    }
    if (!report->ok()) {
        thread.join();
        return make_error(std::move(*report).take_error());
    }
    return std::unique_ptr<AudioHandle>(std::make_unique<Guard>(std::move(control), std::move(thread)));
}

}  // namespace varnel
