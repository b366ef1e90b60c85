// CubebLayer: the DeviceLayer on cubeb (PulseAudio on Linux, CoreAudio on macOS).
//
// default_host() opens one cubeb context; the devices and streams made from it keep it alive,
// so it is destroyed after the last of them. The default device of a direction is the one
// cubeb_enumerate_devices marks preferred; a context that cannot enumerate (no sound server:
// cubeb then silently falls back to a backend without enumeration) has no default devices.
// A device's default configuration is its default_rate, max_channels and default_format
// (16-bit integer -> I16, 32-bit float -> F32). Streams are built on that device with the
// configuration's latency, or cubeb's minimum when it asks for none (on PulseAudio, cubeb
// asks for fragments of a quarter of the latency). The data callbacks run on cubeb's callback
// thread and a stream that cubeb puts into its error state calls the stream's error callback.
// cubeb's own logging stays off.
#pragma once

#include <memory>

#include "audio/device_backend/device_layer.hpp"

namespace varnel {

class CubebLayer final : public DeviceLayer {
public:
    std::unique_ptr<Host> default_host() override;
};

}  // namespace varnel
