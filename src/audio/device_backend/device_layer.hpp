// DeviceLayer: the small audio device interface DeviceBackend is written against.
//
// It is shaped like what the backend relies on and nothing more: the default host, its
// default input and output device (or none), a device's default configuration, building an
// input or output stream with a data and an error callback, starting it, and destroying it to
// stop it. CubebLayer is the real implementation; tests drive the backend through a scripted
// fake.
//
// Threads: everything except the callbacks is called on the backend's audio thread. The data
// and error callbacks run on threads of the layer while the stream exists; once a stream
// object has been destroyed none of its callbacks runs or will run again. A data callback
// receives one interleaved block per call (read-only for input, to be filled completely for
// output); invoking it must not allocate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace varnel {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the format's short name, as it appears in error messages.
std::string_view short_name(SampleFormat format);

// A device's default configuration.
struct DeviceConfig {
    std::uint32_t rate = 0;      // Hz
    std::uint16_t channels = 0;  // interleaved channels per frame
    SampleFormat format = SampleFormat::F32;
};

// What a stream is built with besides its callbacks.
struct StreamConfig {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    // The buffering asked of the sound server, in frames at `rate` (cubeb: the latency argument
    // of cubeb_stream_init); 0 = the layer's minimum.
    std::uint32_t latency_frames = 0;
};

// Data callbacks, one type per accepted sample format; the alternative held decides the
// sample format the stream is built with.
template <class S>
using InputData = std::function<void(std::span<const S>)>;
template <class S>
using OutputData = std::function<void(std::span<S>)>;
using InputCallback = std::variant<InputData<std::int16_t>, InputData<std::uint16_t>, InputData<float>>;
using OutputCallback = std::variant<OutputData<std::int16_t>, OutputData<std::uint16_t>, OutputData<float>>;
// Receives a printable text when the stream fails while running (for example the device
// disappeared); the layer has paused the stream by then.
using ErrorCallback = std::function<void(std::string_view)>;

SampleFormat sample_format_of(const InputCallback& callback);
SampleFormat sample_format_of(const OutputCallback& callback);

// A built stream. It calls nothing until play(); destroying it stops it and releases the device.
class DeviceStream {
public:
    virtual ~DeviceStream() = default;
    [[nodiscard]] virtual Status play() = 0;
    // For an output stream: how long a sample written now takes to be heard (the stream's
    // buffer plus the device's), in frames, when the layer can tell.
    [[nodiscard]] virtual std::optional<std::uint32_t> output_latency_frames() { return std::nullopt; }
};

class Device {
public:
    virtual ~Device() = default;
    // The device's own rate, channel count and sample format, or a printable error.
    [[nodiscard]] virtual Result<DeviceConfig> default_config() = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<DeviceStream>> build_input_stream(
        const StreamConfig& config, InputCallback data, ErrorCallback error) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<DeviceStream>> build_output_stream(
        const StreamConfig& config, OutputCallback data, ErrorCallback error) = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // nullptr when the system has no such device.
    [[nodiscard]] virtual std::unique_ptr<Device> default_input_device() = 0;
    [[nodiscard]] virtual std::unique_ptr<Device> default_output_device() = 0;
};

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;
    // The system's audio host. Devices and streams may outlive it.
    [[nodiscard]] virtual std::unique_ptr<Host> default_host() = 0;
};

}  // namespace varnel
