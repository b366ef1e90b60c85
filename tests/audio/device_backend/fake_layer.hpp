// FakeLayer: a scripted DeviceLayer for driving DeviceBackend without a sound server.
//
// The script decides what every step returns (devices present or not, each default
// configuration, each build and play) and the layer records the calls that build, start and
// destroy streams. Once a stream plays, the test thread drives its callbacks with blocks of
// any format, size and split through feed(), pull() and raise_error(); a destroyed stream can
// no longer be driven, and destruction waits for a callback in progress, as with a real layer.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/device_backend/device_layer.hpp"

namespace varnel::testing {

struct FakeScript {
    bool has_input_device = true;
    bool has_output_device = true;
    Result<DeviceConfig> input_config = DeviceConfig{48000, 2, SampleFormat::I16};
    Result<DeviceConfig> output_config = DeviceConfig{48000, 2, SampleFormat::I16};
    // An error text makes that step fail with it.
    std::optional<std::string> build_input_error;
    std::optional<std::string> build_output_error;
    std::optional<std::string> play_input_error;
    std::optional<std::string> play_output_error;
    // default_host() throws, as a broken layer might.
    bool host_throws = false;
    // Runs first in default_host() (without the layer's lock): a layer that hangs, as with a
    // sound server that accepts the connection and never answers, waits in here.
    std::function<void()> before_host;
};

enum class Direction { Input, Output };

class FakeLayer final : public DeviceLayer {
public:
    explicit FakeLayer(FakeScript script = {});

    std::unique_ptr<Host> default_host() override;

    // "build input", "play output", "destroy input", ... in the order they happened.
    std::vector<std::string> calls() const;
    // The configuration and format the stream of that direction was last built with.
    std::optional<StreamConfig> built_config(Direction direction) const;
    std::optional<SampleFormat> built_format(Direction direction) const;

    // Runs the playing input stream's data callback with one block; false when no input
    // stream plays or it was built for another sample type.
    template <class S>
    bool feed(std::span<const S> block) {
        std::lock_guard lock(state_->mutex);
        auto* callback = state_->input_callback;
        if (callback == nullptr || !std::holds_alternative<InputData<S>>(*callback)) return false;
        std::get<InputData<S>>(*callback)(block);
        return true;
    }

    // Runs the playing output stream's data callback to fill one buffer; false as for feed.
    template <class S>
    bool pull(std::span<S> buffer) {
        std::lock_guard lock(state_->mutex);
        auto* callback = state_->output_callback;
        if (callback == nullptr || !std::holds_alternative<OutputData<S>>(*callback)) return false;
        std::get<OutputData<S>>(*callback)(buffer);
        return true;
    }

    // Runs the error callback of the playing stream of that direction; false when none plays.
    bool raise_error(Direction direction, std::string_view error);

    struct State {
        mutable std::mutex mutex;
        FakeScript script;
        std::vector<std::string> calls;
        std::optional<StreamConfig> built_config[2];
        std::optional<SampleFormat> built_format[2];
        InputCallback* input_callback = nullptr;    // set while the input stream plays
        OutputCallback* output_callback = nullptr;  // set while the output stream plays
        ErrorCallback* error_callback[2] = {nullptr, nullptr};
    };

private:
    std::shared_ptr<State> state_;
};

}  // namespace varnel::testing
