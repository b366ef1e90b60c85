// Helpers shared by the device backend tests: opening a DeviceBackend on a fake sound server
// and moving samples of a format chosen at run time through it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <memory>
#include <vector>

#include "audio/device_backend/device_backend.hpp"
#include "fake_port.hpp"

namespace varnel::testing {

struct OpenedFake {
    std::shared_ptr<FakeSoundServer> server;
    Pipes pipes;
    Receiver<AudioNotice> notices;
    std::unique_ptr<AudioHandle> handle;
};

inline OpenedFake open_fake(FakeScript script, Pipes pipes = Pipes::create()) {
    auto server = std::make_shared<FakeSoundServer>(std::move(script));
    DeviceBackend backend(server->connector());
    auto [notice_tx, notice_rx] = make_channel<AudioNotice>();
    auto handle = backend.open(pipes, std::move(notice_tx));
    EXPECT_TRUE(handle.ok()) << handle.error();
    return {server, pipes, std::move(notice_rx), handle.ok() ? std::move(handle).value() : nullptr};
}

// Polls cond every few milliseconds until it holds or the (generous) deadline passes.
template <class Cond>
bool wait_for(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

template <class S>
std::vector<S> samples_as(const std::vector<double>& values) {
    std::vector<S> out;
    for (double v : values) out.push_back(static_cast<S>(v));
    return out;
}

// Runs the input callback with values converted to the sample type of format.
inline bool feed_as(FakeSoundServer& server, SampleFormat format, const std::vector<double>& values) {
    switch (format) {
        case SampleFormat::I16: return server.feed<std::int16_t>(samples_as<std::int16_t>(values));
        case SampleFormat::F32: return server.feed<float>(samples_as<float>(values));
        default: return false;
    }
}

// Runs the output callback on a buffer of n samples of format; the values as doubles.
inline std::vector<double> pull_as(FakeSoundServer& server, SampleFormat format, std::size_t n) {
    std::vector<double> out;
    auto run = [&]<class S>(S) {
        std::vector<S> buffer(n, S{});
        EXPECT_TRUE(server.pull<S>(buffer));
        out.assign(buffer.begin(), buffer.end());
    };
    switch (format) {
        case SampleFormat::I16: run(std::int16_t{}); break;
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
