/*
 * Implements the scripted layer. default_host() hands out a host, and the host makes a device for
 * a direction only when the script marks one present. Each device builds streams whose play()
 * registers their callbacks in the one shared State. Every object holds the same shared_ptr to
 * State and takes its mutex for each step, so the log, the recorded configurations and the
 * callback pointers stay consistent with feed(), pull() and raise_error() on the test thread. A
 * stream's destructor unregisters its callbacks under that mutex, so destruction waits for a
 * callback in progress and a destroyed stream can no longer be driven.
 */
#include "fake_layer.hpp"

namespace varnel::testing {

namespace {

using State = FakeLayer::State;

const char* name_of(Direction direction) { return direction == Direction::Input ? "input" : "output"; }
// Slot 0 holds input and slot 1 output in the two-element arrays of State.
std::size_t index_of(Direction direction) { return direction == Direction::Input ? 0 : 1; }

// Appends entries such as "build input" or "destroy output"; every caller already holds the
// state's mutex.
void record(State& state, std::string_view what, Direction direction) {
    state.calls.push_back(std::string(what) + " " + name_of(direction));
}

// One class serves both directions: Callback is InputCallback or OutputCallback, and if constexpr
// picks which State pointer the stream sets and clears.
template <class Callback>
class FakeStream final : public DeviceStream {
public:
    FakeStream(std::shared_ptr<State> state, Direction direction, Callback data, ErrorCallback error)
        : state_(std::move(state)), direction_(direction), data_(std::move(data)), error_(std::move(error)) {}

    // A pointer is cleared only if it still points at this stream's own member, so destroying an
    // older stream of the same direction leaves a newer playing one registered; without the
    // clearing, feed() or pull() would reach a destroyed member.
    ~FakeStream() override {
        std::lock_guard lock(state_->mutex);
        record(*state_, "destroy", direction_);
        if constexpr (std::is_same_v<Callback, InputCallback>) {
            if (state_->input_callback == &data_) state_->input_callback = nullptr;
        } else {
            if (state_->output_callback == &data_) state_->output_callback = nullptr;
        }
        if (state_->error_callback[index_of(direction_)] == &error_) state_->error_callback[index_of(direction_)] = nullptr;
    }

    // A scripted play error returns before anything is registered, so a stream whose play failed
    // is never driven; playing again re-registers the same addresses.
    Status play() override {
        std::lock_guard lock(state_->mutex);
        record(*state_, "play", direction_);
        const auto& error = direction_ == Direction::Input ? state_->script.play_input_error : state_->script.play_output_error;
        if (error) return make_error(*error);
        if constexpr (std::is_same_v<Callback, InputCallback>) {
            state_->input_callback = &data_;
        } else {
            state_->output_callback = &data_;
        }
        // raise_error() reaches this stream only through this pointer.
        state_->error_callback[index_of(direction_)] = &error_;
        return {};
    }

private:
    std::shared_ptr<State> state_;
    Direction direction_;
    Callback data_;
    ErrorCallback error_;
};

class FakeDevice final : public Device {
public:
    FakeDevice(std::shared_ptr<State> state, Direction direction) : state_(std::move(state)), direction_(direction) {}

    // The scripted Result is returned as it stands, so a test can script an error in place of a
    // configuration.
    Result<DeviceConfig> default_config() override {
        std::lock_guard lock(state_->mutex);
        return direction_ == Direction::Input ? state_->script.input_config : state_->script.output_config;
    }

    Result<std::unique_ptr<DeviceStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                             ErrorCallback error) override {
        return build(config, std::move(data), std::move(error));
    }
    Result<std::unique_ptr<DeviceStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                              ErrorCallback error) override {
        return build(config, std::move(data), std::move(error));
    }

private:
    template <class Callback>
    Result<std::unique_ptr<DeviceStream>> build(const StreamConfig& config, Callback data, ErrorCallback error) {
        // The direction comes from the callback type, not from direction_, so an input stream
        // built on an output device is still recorded as input.
        constexpr Direction direction = std::is_same_v<Callback, InputCallback> ? Direction::Input : Direction::Output;
        std::lock_guard lock(state_->mutex);
        record(*state_, "build", direction);
        // Recorded before the scripted failure is checked: with build_input_error set, calls()
        // still gains "build input" and built_config shows what was asked.
        state_->built_config[index_of(direction)] = config;
        state_->built_format[index_of(direction)] = sample_format_of(data);
        const auto& failure = direction == Direction::Input ? state_->script.build_input_error : state_->script.build_output_error;
        if (failure) return make_error(*failure);
        // The stream shares state_, so its destructor can still reach the State after the device
        // and the host are gone.
        return std::unique_ptr<DeviceStream>(
            std::make_unique<FakeStream<Callback>>(state_, direction, std::move(data), std::move(error)));
    }

    std::shared_ptr<State> state_;
    Direction direction_;
};

class FakeHost final : public Host {
public:
    explicit FakeHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::unique_ptr<Device> default_input_device() override { return device(Direction::Input); }
    std::unique_ptr<Device> default_output_device() override { return device(Direction::Output); }

private:
    // Returns nullptr for a direction the script marks absent; each call makes a new device on the
    // same State.
    std::unique_ptr<Device> device(Direction direction) {
        std::lock_guard lock(state_->mutex);
        const bool present = direction == Direction::Input ? state_->script.has_input_device : state_->script.has_output_device;
        if (!present) return nullptr;
        return std::make_unique<FakeDevice>(state_, direction);
    }

    std::shared_ptr<State> state_;
};

}  // namespace

// The State is created once here; every host, device and stream made later shares it.
FakeLayer::FakeLayer(FakeScript script) : state_(std::make_shared<State>()) { state_->script = std::move(script); }

std::unique_ptr<Host> FakeLayer::default_host() {
    // The hook is copied under the lock and run without it, so a hook that blocks does not keep
    // the test thread from calls(), feed() or the other queries.
    std::function<void()> before;
    {
        std::lock_guard lock(state_->mutex);
        before = state_->script.before_host;
    }
    if (before) before();
    {
        std::lock_guard lock(state_->mutex);
        // The throw comes only after the hook has returned, so a test can hold default_host() in
        // the hook and then have it fail.
        if (state_->script.host_throws) throw std::runtime_error("fake layer: host failed");
    }
    return std::make_unique<FakeHost>(state_);
}

std::vector<std::string> FakeLayer::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::optional<StreamConfig> FakeLayer::built_config(Direction direction) const {
    std::lock_guard lock(state_->mutex);
    return state_->built_config[index_of(direction)];
}

std::optional<SampleFormat> FakeLayer::built_format(Direction direction) const {
    std::lock_guard lock(state_->mutex);
    return state_->built_format[index_of(direction)];
}

// The callback runs with the mutex held, so a stream being destroyed waits for it to return;
// nothing runs when no stream of that direction has played or it was destroyed.
bool FakeLayer::raise_error(Direction direction, std::string_view error) {
    std::lock_guard lock(state_->mutex);
    auto* callback = state_->error_callback[index_of(direction)];
    if (callback == nullptr) return false;
    (*callback)(error);
    return true;
}

}  // namespace varnel::testing
