// DevicePort: the few cubeb calls the device backend makes, as one interface.
//
// One DevicePort is one connection to the system's sound server (a cubeb context). It names
// the default device of each direction with that device's own rate, channel count and sample
// format; it opens streams on "the default device" itself, not on the device it named, so
// that a stream follows a change of default wherever the platform moves streams; and it tells
// when devices come or go. A stream calls nothing until it is started and is stopped by
// destroying it; a stream keeps its connection alive, so it may outlive its DevicePort.
// connect_cubeb() (cubeb_port.hpp) makes the real one; tests use a scripted fake.
//
// Threads: the operations are called on the backend's audio thread, one connection at a time.
// Data callbacks, failure callbacks and the device watch run on threads of the port. A data
// callback receives one interleaved block per call (read-only for input, to be filled
// completely for output) and must not allocate. Once a stream object has been destroyed none
// of its callbacks runs or will run again; once a port and every stream made from it have been
// destroyed, the watch runs no more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace varnel {

enum class Direction { Capture, Playback };

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the format's short name, as it appears in error messages.
std::string_view short_name(SampleFormat format);

// A device's own configuration.
struct DeviceConfig {
    std::uint32_t rate = 0;      // Hz
    std::uint16_t channels = 0;  // interleaved channels per frame
    SampleFormat format = SampleFormat::F32;
};

// The default device of a direction as the port sees it now.
struct DefaultDevice {
    std::string id;               // tells one device from another
    Result<DeviceConfig> config;  // or why it cannot be told
};

// What a stream is opened with besides its callbacks.
struct StreamConfig {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    // The buffering asked of the sound server, in frames at `rate` (cubeb: the latency
    // argument of cubeb_stream_init; PulseAudio delivers and asks in quarters of it).
    std::uint32_t latency_frames = 0;
};

// Data callbacks, one type per sample format cubeb knows; the alternative held decides the
// format the stream is opened with.
template <class S>
using InputData = std::function<void(std::span<const S>)>;
template <class S>
using OutputData = std::function<void(std::span<S>)>;
using InputCallback = std::variant<InputData<std::int16_t>, InputData<float>>;
using OutputCallback = std::variant<OutputData<std::int16_t>, OutputData<float>>;
// Called once when a running stream fails (its device went away, the sound server is gone);
// the stream calls no data callback after it.
using FailureCallback = std::function<void()>;

SampleFormat sample_format_of(const InputCallback& callback);
SampleFormat sample_format_of(const OutputCallback& callback);

class DeviceStream {
public:
    // Stops the stream; no callback of it runs once this returns. Waits for the sound server,
    // which may not answer.
    virtual ~DeviceStream() = default;
    [[nodiscard]] virtual Status start() = 0;
    // How long a sample written now takes to be heard (an output stream's buffer and the
    // device's), in frames, when the port can tell.
    [[nodiscard]] virtual std::optional<std::uint32_t> latency_frames() { return std::nullopt; }
};

class DevicePort {
public:
    virtual ~DevicePort() = default;

    // The default device of a direction; nothing when the system has none.
    [[nodiscard]] virtual std::optional<DefaultDevice> default_device(Direction direction) = 0;

    // A stream on the system's default device of that direction, in the given configuration
    // and the sample format of the callback; not started.
    [[nodiscard]] virtual Result<std::unique_ptr<DeviceStream>> open_input(const StreamConfig& config,
                                                                          InputCallback data,
                                                                          FailureCallback failed) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<DeviceStream>> open_output(const StreamConfig& config,
                                                                           OutputCallback data,
                                                                           FailureCallback failed) = 0;

    // Calls `changed` whenever a device comes or goes (where the platform tells), from now on.
    virtual void watch_devices(std::function<void()> changed) = 0;

    // Whether a stream on the default device moves to a new default by itself (PulseAudio,
    // Core Audio through cubeb); where not, the backend reopens its streams.
    [[nodiscard]] virtual bool streams_follow_default() const = 0;

    // Which sound server the port reached (cubeb: its backend, "pulse", "audiounit", ...).
    [[nodiscard]] virtual std::string server() const = 0;
};

// Connects to the sound server. A port that could not reach one has no default devices.
using PortConnector = std::function<std::unique_ptr<DevicePort>()>;

}  // namespace varnel
