// Helpers shared by the device backend tests: opening a DeviceBackend on a FakeLayer and
// moving samples of a format chosen at run time through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <memory>
#include <vector>

#include "audio/device_backend/device_backend.hpp"
#include "fake_layer.hpp"

namespace varnel::testing {

struct OpenedFake {
    std::shared_ptr<FakeLayer> layer;
    Pipes pipes;
    std::unique_ptr<AudioHandle> handle;
};

inline OpenedFake open_fake(FakeScript script, Pipes pipes = Pipes::create()) {
    auto layer = std::make_shared<FakeLayer>(std::move(script));
    DeviceBackend backend(layer);
    auto handle = backend.open(pipes);
    EXPECT_TRUE(handle.ok()) << handle.error();
    return {layer, pipes, handle.ok() ? std::move(handle).value() : nullptr};
}

template <class S>
std::vector<S> samples_as(const std::vector<double>& values) {
    std::vector<S> out;
    for (double v : values) out.push_back(static_cast<S>(v));
    return out;
}

// Runs the input callback with values converted to the sample type of format.
inline bool feed_as(FakeLayer& layer, SampleFormat format, const std::vector<double>& values) {
    switch (format) {
        case SampleFormat::I16: return layer.feed<std::int16_t>(samples_as<std::int16_t>(values));
        case SampleFormat::U16: return layer.feed<std::uint16_t>(samples_as<std::uint16_t>(values));
        case SampleFormat::F32: return layer.feed<float>(samples_as<float>(values));
        default: return false;
    }
}

// Runs the output callback on a buffer of n samples of format; the values as doubles.
inline std::vector<double> pull_as(FakeLayer& layer, SampleFormat format, std::size_t n) {
    std::vector<double> out;
    auto run = [&]<class S>(S) {
        std::vector<S> buffer(n, S{});
        EXPECT_TRUE(layer.pull<S>(buffer));
        out.assign(buffer.begin(), buffer.end());
    };
    switch (format) {
        case SampleFormat::I16: run(std::int16_t{}); break;
        case SampleFormat::U16: run(std::uint16_t{}); break;
        case SampleFormat::F32: run(float{}); break;
        default: ADD_FAILURE() << "format not accepted by the backend";
    }
    return out;
}

// Threads of this process that carry the audio thread's (15-byte) name.
inline int audio_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "varnel-live-aud" ? 1 : 0;
    }
    return n;
}

inline std::vector<std::int16_t> drain(CaptureRing& ring) {
    std::vector<std::int16_t> out(ring.available());
    (void)ring.pop(out);
    return out;
}

inline std::size_t ring_size(CaptureRing& ring) { return ring.available(); }

}  // namespace varnel::testing
