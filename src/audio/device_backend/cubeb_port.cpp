#include "audio/device_backend/cubeb_port.hpp"

#include <cubeb/cubeb.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/realtime.hpp"

namespace varnel {

namespace {

constexpr const char* CONTEXT_NAME = "varnel-live";
// Used only if no latency is asked for and cubeb cannot tell its minimum: 25 ms, its usual figure.
constexpr std::uint32_t FALLBACK_LATENCY_MS = 25;

std::string cubeb_error(std::string_view call, int rv) {
    std::string text(call);
    text.append(" failed: ");
    switch (rv) {
        case CUBEB_ERROR_INVALID_FORMAT: text.append("invalid format"); break;
        case CUBEB_ERROR_INVALID_PARAMETER: text.append("invalid parameter"); break;
        case CUBEB_ERROR_NOT_SUPPORTED: text.append("not supported"); break;
        case CUBEB_ERROR_DEVICE_UNAVAILABLE: text.append("device unavailable"); break;
        default: text.append("error ").append(std::to_string(rv)); break;
    }
    return text;
}

// A cubeb context and the device watch registered on it. Destroyed after the port and every
// stream made from it: the watch is taken off first (PulseAudio's backend insists), then the
// context goes, which stops the thread that runs the watch, and only then the watch itself.
struct Context {
    cubeb* ctx = nullptr;
    std::function<void()> changed;
    bool watching = false;

    explicit Context(cubeb* c) : ctx(c) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (watching) {
            (void)cubeb_register_device_collection_changed(
                ctx, static_cast<cubeb_device_type>(CUBEB_DEVICE_TYPE_INPUT | CUBEB_DEVICE_TYPE_OUTPUT), nullptr,
                nullptr);
        }
        cubeb_destroy(ctx);
    }

    static void collection_changed(cubeb*, void* user) {
        auto* self = static_cast<Context*>(user);
        try {
            self->changed();
        } catch (...) {
        }
    }
};

// What a stream's C callbacks reach through cubeb's user pointer. Lives at a fixed address
// until after cubeb_stream_destroy has returned.
template <class Callback>
struct CallbackBox {
    Callback data;
    FailureCallback failed;
    std::size_t channels;
    // Set by the first data callback, which raises the thread that runs it (the sound server
    // client's) to real-time priority. Only the stream's callback thread touches it. On macOS
    // Core Audio's I/O threads already run real-time under their own terms, left as they are.
    bool thread_raised = false;
    std::atomic<bool> failure_reported{false};
};

template <class Callback>
long data_trampoline(cubeb_stream*, void* user, const void* input, void* output, long nframes) {
    auto* box = static_cast<CallbackBox<Callback>*>(user);
#if !defined(__APPLE__)
    if (!box->thread_raised) {
        box->thread_raised = true;
        (void)make_current_thread_realtime();  // where it takes RealtimeKit, the callback does not wait for it
    }
#endif
    const auto samples = static_cast<std::size_t>(nframes) * box->channels;
    try {
        if constexpr (std::is_same_v<Callback, InputCallback>) {
            if (input == nullptr) return nframes;
            std::visit([&]<class S>(InputData<S>& f) { f(std::span<const S>(static_cast<const S*>(input), samples)); },
                       box->data);
        } else {
            if (output == nullptr) return nframes;
            std::visit([&]<class S>(OutputData<S>& f) { f(std::span<S>(static_cast<S*>(output), samples)); },
                       box->data);
        }
    } catch (...) {
        return CUBEB_ERROR;  // nothing may unwind into cubeb; the stream fails instead
    }
    return nframes;
}

template <class Callback>
void state_trampoline(cubeb_stream*, void* user, cubeb_state state) {
    if (state != CUBEB_STATE_ERROR) return;
    auto* box = static_cast<CallbackBox<Callback>*>(user);
    if (box->failure_reported.exchange(true)) return;
    try {
        box->failed();
    } catch (...) {
    }
}

// Stops and frees a stream; cubeb calls none of its callbacks once it has returned.
struct StreamDestroy {
    void operator()(cubeb_stream* stream) const noexcept { cubeb_stream_destroy(stream); }
};

template <class Callback>
class CubebStream final : public DeviceStream {
public:
    CubebStream(std::shared_ptr<Context> context, std::unique_ptr<CallbackBox<Callback>> box)
        : context_(std::move(context)), box_(std::move(box)) {}

    Status start() override {
        if (int rv = cubeb_stream_start(stream_.get()); rv != CUBEB_OK) {
            return make_error(cubeb_error("cubeb_stream_start", rv));
        }
        return {};
    }

    std::optional<std::uint32_t> latency_frames() override {
        if constexpr (std::is_same_v<Callback, OutputCallback>) {
            std::uint32_t frames = 0;
            if (cubeb_stream_get_latency(stream_.get(), &frames) == CUBEB_OK) return frames;
        }
        return std::nullopt;
    }

    void adopt(cubeb_stream* stream) { stream_.reset(stream); }
    CallbackBox<Callback>* box() { return box_.get(); }

private:
    // Destroyed in reverse order: the stream stops first, then the box its callbacks reach
    // goes, and the context (shared with the port and the other stream) goes last.
    std::shared_ptr<Context> context_;
    std::unique_ptr<CallbackBox<Callback>> box_;
    std::unique_ptr<cubeb_stream, StreamDestroy> stream_;
};

cubeb_sample_format cubeb_format(SampleFormat format) {
    return format == SampleFormat::F32 ? CUBEB_SAMPLE_FLOAT32NE : CUBEB_SAMPLE_S16NE;
}

Result<DeviceConfig> config_of(const cubeb_device_info& info) {
    DeviceConfig config;
    if ((info.default_format & CUBEB_DEVICE_FMT_S16_MASK) != 0) {
        config.format = SampleFormat::I16;
    } else if ((info.default_format & CUBEB_DEVICE_FMT_F32_MASK) != 0) {
        config.format = SampleFormat::F32;
    } else {
        return make_error("device reports an unknown sample format " +
                          std::to_string(static_cast<unsigned>(info.default_format)));
    }
    if (info.max_channels > std::numeric_limits<std::uint16_t>::max()) {
        return make_error("device reports " + std::to_string(info.max_channels) + " channels");
    }
    config.channels = static_cast<std::uint16_t>(info.max_channels);
    config.rate = info.default_rate;
    return config;
}

class CubebPort final : public DevicePort {
public:
    // context is null when cubeb_init failed: no devices then.
    CubebPort(std::shared_ptr<Context> context, std::string backend, bool follows)
        : context_(std::move(context)), backend_(std::move(backend)), follows_(follows) {}

    std::optional<DefaultDevice> default_device(Direction direction) override {
        if (!context_) return std::nullopt;
        cubeb_device_collection devices{};
        const auto type = direction == Direction::Capture ? CUBEB_DEVICE_TYPE_INPUT : CUBEB_DEVICE_TYPE_OUTPUT;
        if (cubeb_enumerate_devices(context_->ctx, type, &devices) != CUBEB_OK) return std::nullopt;
        std::optional<DefaultDevice> found;
        // The system default is marked preferred for every role; take the first device that
        // is preferred for multimedia, else for voice.
        for (auto role : {CUBEB_DEVICE_PREF_MULTIMEDIA, CUBEB_DEVICE_PREF_VOICE}) {
            for (std::size_t i = 0; i < devices.count && !found; ++i) {
                const cubeb_device_info& info = devices.device[i];
                if ((info.preferred & role) == 0) continue;
                found.emplace(DefaultDevice{info.device_id != nullptr ? info.device_id : "", config_of(info)});
            }
        }
        cubeb_device_collection_destroy(context_->ctx, &devices);
        return found;
    }

    Result<std::unique_ptr<DeviceStream>> open_input(const StreamConfig& config, InputCallback data,
                                                     FailureCallback failed) override {
        return open(config, std::move(data), std::move(failed), true);
    }

    Result<std::unique_ptr<DeviceStream>> open_output(const StreamConfig& config, OutputCallback data,
                                                      FailureCallback failed) override {
        return open(config, std::move(data), std::move(failed), false);
    }

    void watch_devices(std::function<void()> changed) override {
        if (!context_ || context_->watching) return;
        context_->changed = std::move(changed);
        const auto both = static_cast<cubeb_device_type>(CUBEB_DEVICE_TYPE_INPUT | CUBEB_DEVICE_TYPE_OUTPUT);
        context_->watching = cubeb_register_device_collection_changed(context_->ctx, both, &Context::collection_changed,
                                                                      context_.get()) == CUBEB_OK;
    }

    bool streams_follow_default() const override { return follows_; }
    std::string server() const override { return backend_; }

private:
    template <class Callback>
    Result<std::unique_ptr<DeviceStream>> open(const StreamConfig& config, Callback data, FailureCallback failed,
                                               bool input) {
        if (!context_) return make_error("no sound server");
        cubeb_stream_params params{};
        params.format = cubeb_format(sample_format_of(data));
        params.rate = config.rate;
        params.channels = config.channels;
        params.layout = CUBEB_LAYOUT_UNDEFINED;
        params.prefs = CUBEB_STREAM_PREF_NONE;

        std::uint32_t latency = config.latency_frames;
        if (latency == 0 && (cubeb_get_min_latency(context_->ctx, &params, &latency) != CUBEB_OK || latency == 0)) {
            latency = config.rate * FALLBACK_LATENCY_MS / 1000;
        }

        auto box = std::make_unique<CallbackBox<Callback>>();
        box->data = std::move(data);
        box->failed = std::move(failed);
        box->channels = config.channels;
        auto stream = std::make_unique<CubebStream<Callback>>(context_, std::move(box));
        cubeb_stream* raw = nullptr;
        // A NULL device id: the default device, followed as it changes.
        const int rv = cubeb_stream_init(context_->ctx, &raw, input ? "varnel-live microphone" : "varnel-live speaker",
                                         nullptr, input ? &params : nullptr, nullptr, input ? nullptr : &params,
                                         latency, data_trampoline<Callback>, state_trampoline<Callback>, stream->box());
        if (rv != CUBEB_OK || raw == nullptr) return make_error(cubeb_error("cubeb_stream_init", rv));
        stream->adopt(raw);
        return std::unique_ptr<DeviceStream>(std::move(stream));
    }

    std::shared_ptr<Context> context_;
    std::string backend_;
    bool follows_;
};

// The backends that move a stream opened on the default device when the default changes.
bool follows_default(std::string_view backend) {
    for (std::string_view b : {"pulse", "pulse-rust", "audiounit", "audiounit-rust", "wasapi"}) {
        if (backend == b) return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<DevicePort> connect_cubeb() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { cubeb_set_log_callback(CUBEB_LOG_DISABLED, nullptr); });

    cubeb* raw = nullptr;
    if (cubeb_init(&raw, CONTEXT_NAME, nullptr) != CUBEB_OK || raw == nullptr) {
        return std::make_unique<CubebPort>(nullptr, "", false);
    }
    const std::string backend = cubeb_get_backend_id(raw);
    return std::make_unique<CubebPort>(std::make_shared<Context>(raw), backend, follows_default(backend));
}

}  // namespace varnel
