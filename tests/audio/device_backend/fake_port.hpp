// FakeSoundServer: a scripted sound server behind the DevicePort, for driving DeviceBackend
// without one.
//
// The script decides what every step returns (whether the server is up, which default devices
// it has and their configurations, each open and start) and can be changed at any time, as a
// sound server changes under a running call. The server records the calls that connect, open,
// start and destroy streams. Once a stream has started, the test thread drives its callbacks
// with blocks of any format, size and split through feed() and pull(), fails it as a lost
// device does, and tells the ports that devices changed. A destroyed stream can no longer be
// driven, and destruction waits for a callback in progress, as with a real port.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/device_backend/device_port.hpp"

namespace varnel::testing {

struct FakeScript {
    // Down, a connection reaches only a fallback without devices (server "none").
    bool up = true;
    std::string server = "fake";
    bool has_input_device = true;
    bool has_output_device = true;
    std::string input_id = "mic";
    std::string output_id = "speaker";
    Result<DeviceConfig> input_config = DeviceConfig{48000, 2, SampleFormat::I16};
    Result<DeviceConfig> output_config = DeviceConfig{48000, 2, SampleFormat::I16};
    // An error text makes that step fail with it.
    std::optional<std::string> open_input_error;
    std::optional<std::string> open_output_error;
    std::optional<std::string> start_input_error;
    std::optional<std::string> start_output_error;
    bool streams_follow_default = true;
    // connecting throws, as a broken port might.
    bool connect_throws = false;
    // Run first when connecting, and when a stream is destroyed (without the server's lock): a
    // sound server that accepts the connection and never answers holds the caller in there.
    std::function<void()> on_connect;
    std::function<void()> on_destroy;
};

class FakeSoundServer {
public:
    explicit FakeSoundServer(FakeScript script = {});

    // Connects a new port to this server.
    PortConnector connector();

    // Changes the script under whatever runs.
    void edit(const std::function<void(FakeScript&)>& change);

    // "connect", "open input", "start output", "destroy input", ... in the order they happened.
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;
    // The configuration and format the stream of that direction was last opened with.
    std::optional<StreamConfig> opened_config(Direction direction) const;
    std::optional<SampleFormat> opened_format(Direction direction) const;
    // Whether a stream of that direction runs (started, not failed, not destroyed).
    bool running(Direction direction) const;

    // Runs the running input stream's data callback with one block; false when no input
    // stream runs or it was opened for another sample type.
    template <class S>
    bool feed(std::span<const S> block) {
        std::lock_guard lock(state_->mutex);
        auto* callback = state_->input_callback;
        if (callback == nullptr || !std::holds_alternative<InputData<S>>(*callback)) return false;
        std::get<InputData<S>>(*callback)(block);
        return true;
    }

    // Runs the running output stream's data callback to fill one buffer; false as for feed.
    template <class S>
    bool pull(std::span<S> buffer) {
        std::lock_guard lock(state_->mutex);
        auto* callback = state_->output_callback;
        if (callback == nullptr || !std::holds_alternative<OutputData<S>>(*callback)) return false;
        std::get<OutputData<S>>(*callback)(buffer);
        return true;
    }

    // The running stream of that direction fails (and stops calling back); false when none runs.
    bool fail(Direction direction);
    // The server goes away: every running stream fails, connecting reaches nothing, and the
    // ports connected so far stay dead even once it is up again.
    void go_down();
    // Every port's device watch runs (devices came or went).
    void devices_changed();

    struct State {
        mutable std::mutex mutex;
        FakeScript script;
        std::vector<std::string> calls;
        std::optional<StreamConfig> opened_config[2];
        std::optional<SampleFormat> opened_format[2];
        InputCallback* input_callback = nullptr;    // set while the input stream runs
        OutputCallback* output_callback = nullptr;  // set while the output stream runs
        FailureCallback* failure_callback[2] = {nullptr, nullptr};
        std::vector<std::function<void()>*> watches;  // of the ports alive
        int generation = 0;                            // of the server: one more per go_down()
    };

private:
    std::shared_ptr<State> state_;
};

}  // namespace varnel::testing
