// The DevicePort on cubeb (PulseAudio on Linux, Core Audio on macOS).
//
// connect_cubeb() opens one cubeb context. The default device of a direction is
// the one cubeb_enumerate_devices marks preferred; its configuration is its default_rate,
// max_channels and default_format (16-bit integer -> I16, 32-bit float -> F32). Streams are
// opened with a NULL device id, which is cubeb's "the default device": PulseAudio moves such a
// stream to a new default sink or source, and cubeb's Core Audio backend reopens it there.
// The data callbacks run on cubeb's callback thread (raised to real-time priority at its first
// callback); a stream cubeb puts into its error state calls its failure callback. Devices coming
// and going are reported through cubeb_register_device_collection_changed.
//
// With no sound server, cubeb_init silently falls back to another backend, one that cannot
// enumerate devices (ALSA here): such a context has no default devices. server() is cubeb's
// backend name ("pulse", "alsa", ...), so that the backend can tell a restarting PulseAudio
// from a fallback.
//
// A context lives as long as its port or any stream made from it. cubeb's own logging stays
// off.
#pragma once

#include "audio/device_backend/device_port.hpp"

namespace varnel {

std::unique_ptr<DevicePort> connect_cubeb();

}  // namespace varnel
