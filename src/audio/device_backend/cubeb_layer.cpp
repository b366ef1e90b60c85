#include "audio/device_backend/cubeb_layer.hpp"

#include <cubeb/cubeb.h>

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

using Context = std::shared_ptr<cubeb>;

// The enumerated devices of one direction; the device entries point into it.
struct Collection {
    Context context;
    cubeb_device_collection devices{};

    explicit Collection(Context ctx) : context(std::move(ctx)) {}
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;
    ~Collection() {
        if (devices.device != nullptr) cubeb_device_collection_destroy(context.get(), &devices);
    }
};

// What a stream's C callbacks reach through cubeb's user pointer. Lives at a fixed address
// until after cubeb_stream_destroy has returned.
template <class Callback>
struct CallbackBox {
    Callback data;
    ErrorCallback error;
    std::size_t channels;
    // Set by the first data callback, which raises the thread that runs it (the sound server
    // client's) to real-time priority. Only the stream's callback thread touches it. On macOS
    // Core Audio's I/O threads already run real-time under their own terms, left as they are.
    bool thread_raised = false;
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
        return CUBEB_ERROR;  // nothing may unwind into cubeb; the stream shuts down instead
    }
    return nframes;
}

template <class Callback>
void state_trampoline(cubeb_stream*, void* user, cubeb_state state) {
    if (state != CUBEB_STATE_ERROR) return;
    auto* box = static_cast<CallbackBox<Callback>*>(user);
    try {
        box->error("cubeb stream error (device lost or sound server gone)");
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
    CubebStream(Context context, std::unique_ptr<CallbackBox<Callback>> box)
        : context_(std::move(context)), box_(std::move(box)) {}

    Status play() override {
        if (int rv = cubeb_stream_start(stream_.get()); rv != CUBEB_OK) return make_error(cubeb_error("cubeb_stream_start", rv));
        return {};
    }

    std::optional<std::uint32_t> output_latency_frames() override {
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
    // goes, and the context (shared with the host and the other stream) goes last.
    Context context_;
    std::unique_ptr<CallbackBox<Callback>> box_;
    std::unique_ptr<cubeb_stream, StreamDestroy> stream_;
};

cubeb_sample_format cubeb_format(SampleFormat format) {
    return format == SampleFormat::F32 ? CUBEB_SAMPLE_FLOAT32NE : CUBEB_SAMPLE_S16NE;
}

class CubebDevice final : public Device {
public:
    CubebDevice(std::shared_ptr<Collection> collection, const cubeb_device_info& info)
        : collection_(std::move(collection)), info_(info) {}

    Result<DeviceConfig> default_config() override {
        DeviceConfig config;
        if ((info_.default_format & CUBEB_DEVICE_FMT_S16_MASK) != 0) {
            config.format = SampleFormat::I16;
        } else if ((info_.default_format & CUBEB_DEVICE_FMT_F32_MASK) != 0) {
            config.format = SampleFormat::F32;
        } else {
            return make_error("device reports an unknown sample format " +
                              std::to_string(static_cast<unsigned>(info_.default_format)));
        }
        if (info_.max_channels > std::numeric_limits<std::uint16_t>::max()) {
            return make_error("device reports " + std::to_string(info_.max_channels) + " channels");
        }
        config.channels = static_cast<std::uint16_t>(info_.max_channels);
        config.rate = info_.default_rate;
        return config;
    }

    Result<std::unique_ptr<DeviceStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                             ErrorCallback error) override {
        return build(config, std::move(data), std::move(error), true);
    }

    Result<std::unique_ptr<DeviceStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                              ErrorCallback error) override {
        return build(config, std::move(data), std::move(error), false);
    }

private:
    template <class Callback>
    Result<std::unique_ptr<DeviceStream>> build(const StreamConfig& config, Callback data, ErrorCallback error,
                                                bool input) {
        const SampleFormat format = sample_format_of(data);
        if (format == SampleFormat::U16) return make_error("cubeb has no unsigned 16-bit sample format");

        cubeb_stream_params params{};
        params.format = cubeb_format(format);
        params.rate = config.rate;
        params.channels = config.channels;
        params.layout = CUBEB_LAYOUT_UNDEFINED;
        params.prefs = CUBEB_STREAM_PREF_NONE;

        cubeb* ctx = collection_->context.get();
        std::uint32_t latency = config.latency_frames;
        if (latency == 0 && (cubeb_get_min_latency(ctx, &params, &latency) != CUBEB_OK || latency == 0)) {
            latency = config.rate * FALLBACK_LATENCY_MS / 1000;
        }

        auto stream = std::make_unique<CubebStream<Callback>>(
            collection_->context,
            std::make_unique<CallbackBox<Callback>>(CallbackBox<Callback>{std::move(data), std::move(error), config.channels}));
        cubeb_stream* raw = nullptr;
        const int rv = cubeb_stream_init(ctx, &raw, input ? "varnel-live microphone" : "varnel-live speaker",
                                         input ? info_.devid : nullptr, input ? &params : nullptr,
                                         input ? nullptr : info_.devid, input ? nullptr : &params, latency,
                                         data_trampoline<Callback>, state_trampoline<Callback>, stream->box());
        if (rv != CUBEB_OK || raw == nullptr) return make_error(cubeb_error("cubeb_stream_init", rv));
        stream->adopt(raw);
        return std::unique_ptr<DeviceStream>(std::move(stream));
    }

    std::shared_ptr<Collection> collection_;  // info_ points into it
    const cubeb_device_info& info_;
};

class CubebHost final : public Host {
public:
    explicit CubebHost(Context context) : context_(std::move(context)) {}

    std::unique_ptr<Device> default_input_device() override { return preferred(CUBEB_DEVICE_TYPE_INPUT); }
    std::unique_ptr<Device> default_output_device() override { return preferred(CUBEB_DEVICE_TYPE_OUTPUT); }

private:
    std::unique_ptr<Device> preferred(cubeb_device_type type) {
        if (!context_) return nullptr;
        auto collection = std::make_shared<Collection>(context_);
        if (cubeb_enumerate_devices(context_.get(), type, &collection->devices) != CUBEB_OK) {
            collection->devices = {};
            return nullptr;
        }
        // The system default is marked preferred for every role; take the first device that
        // is preferred for multimedia, else for voice.
        for (auto role : {CUBEB_DEVICE_PREF_MULTIMEDIA, CUBEB_DEVICE_PREF_VOICE}) {
            for (std::size_t i = 0; i < collection->devices.count; ++i) {
                const cubeb_device_info& info = collection->devices.device[i];
                if ((info.preferred & role) != 0) return std::make_unique<CubebDevice>(collection, info);
            }
        }
        return nullptr;
    }

    Context context_;  // null when cubeb_init failed: no devices
};

}  // namespace

std::unique_ptr<Host> CubebLayer::default_host() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { cubeb_set_log_callback(CUBEB_LOG_DISABLED, nullptr); });

    cubeb* raw = nullptr;
    Context context;
    if (cubeb_init(&raw, CONTEXT_NAME, nullptr) == CUBEB_OK && raw != nullptr) context = Context(raw, cubeb_destroy);
    return std::make_unique<CubebHost>(std::move(context));
}

}  // namespace varnel
