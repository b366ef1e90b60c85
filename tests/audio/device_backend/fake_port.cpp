/*
 * Implements the scripted sound server. connector() returns a function that makes ports; ports
 * report the scripted default devices and open streams. A started stream registers its data and
 * failure callbacks in the shared State, where feed(), pull() and fail() find them. Every object
 * shares one State and takes its mutex for each step, and edit() can change the script at any
 * point. Each port remembers whether the server was up when it connected and the generation it
 * saw, so go_down() kills every port made so far even once up is set again. Script hooks run
 * outside the mutex.
 */
#include "fake_port.hpp"

#include <algorithm>

namespace varnel::testing {

namespace {

using State = FakeSoundServer::State;

// Capture maps to "input" and slot 0, Playback to "output" and slot 1.
const char* name_of(Direction direction) { return direction == Direction::Capture ? "input" : "output"; }
std::size_t index_of(Direction direction) { return direction == Direction::Capture ? 0 : 1; }

void record(State& state, std::string_view what, Direction direction) {
    state.calls.push_back(std::string(what) + " " + name_of(direction));
}

// Callback is InputCallback or OutputCallback; if constexpr picks which State pointer the stream
// sets and clears.
template <class Callback>
class FakeStream final : public DeviceStream {
public:
    FakeStream(std::shared_ptr<State> state, Direction direction, Callback data, FailureCallback failed)
        : state_(std::move(state)), direction_(direction), data_(std::move(data)), failed_(std::move(failed)) {}

    // on_destroy is copied under the lock and run without it, so a blocking hook holds only the
    // destroying thread; the callbacks are cleared only after it returns, so until then the stream
    // can still be driven.
    ~FakeStream() override {
        std::function<void()> on_destroy;
        {
            std::lock_guard lock(state_->mutex);
            on_destroy = state_->script.on_destroy;
        }
        if (on_destroy) on_destroy();
        std::lock_guard lock(state_->mutex);
        record(*state_, "destroy", direction_);
        stop_calling();
    }

    // A scripted start error returns before any callback is registered, so running() stays false
    // for that direction.
    Status start() override {
        std::lock_guard lock(state_->mutex);
        record(*state_, "start", direction_);
        const auto& error =
            direction_ == Direction::Capture ? state_->script.start_input_error : state_->script.start_output_error;
        if (error) return make_error(*error);
        if constexpr (std::is_same_v<Callback, InputCallback>) {
            state_->input_callback = &data_;
        } else {
            state_->output_callback = &data_;
        }
        state_->failure_callback[index_of(direction_)] = &failed_;
        return {};
    }

    // Every stream reports the same 1920 frames, whatever configuration it was opened with.
    std::optional<std::uint32_t> latency_frames() override { return 1920; }

private:
    // With the server's lock held.
    void stop_calling() {
        // Each pointer is cleared only if it still points at this stream's member, so destroying a
        // stream leaves a newer one of the same direction registered.
        if constexpr (std::is_same_v<Callback, InputCallback>) {
            if (state_->input_callback == &data_) state_->input_callback = nullptr;
        } else {
            if (state_->output_callback == &data_) state_->output_callback = nullptr;
        }
        auto& failure = state_->failure_callback[index_of(direction_)];
        if (failure == &failed_) failure = nullptr;
    }

    std::shared_ptr<State> state_;
    Direction direction_;
    Callback data_;
    FailureCallback failed_;
};

// One port per connection; it records at construction whether the server was up and which
// generation it was, which alive() compares later.
class FakePort final : public DevicePort {
public:
    // With the server's lock held.
    explicit FakePort(std::shared_ptr<State> state)
        : state_(std::move(state)), reached_(state_->script.up), generation_(state_->generation) {}
    // Removing the watch's address keeps devices_changed() from calling into a destroyed port.
    ~FakePort() override {
        std::lock_guard lock(state_->mutex);
        auto& watches = state_->watches;
        watches.erase(std::remove(watches.begin(), watches.end(), &watch_), watches.end());
    }

    // A port that is not alive reports no device in either direction, just as a script that marks
    // the device absent does.
    std::optional<DefaultDevice> default_device(Direction direction) override {
        std::lock_guard lock(state_->mutex);
        const FakeScript& s = state_->script;
        const bool input = direction == Direction::Capture;
        if (!alive() || !(input ? s.has_input_device : s.has_output_device)) return std::nullopt;
        return DefaultDevice{input ? s.input_id : s.output_id, input ? s.input_config : s.output_config};
    }

    Result<std::unique_ptr<DeviceStream>> open_input(const StreamConfig& config, InputCallback data,
                                                     FailureCallback failed) override {
        return open(config, std::move(data), std::move(failed));
    }
    Result<std::unique_ptr<DeviceStream>> open_output(const StreamConfig& config, OutputCallback data,
                                                      FailureCallback failed) override {
        return open(config, std::move(data), std::move(failed));
    }

    // Only the address of the port's own member goes into State, so the watch is reachable only
    // while this port exists.
    void watch_devices(std::function<void()> changed) override {
        std::lock_guard lock(state_->mutex);
        watch_ = std::move(changed);
        state_->watches.push_back(&watch_);
    }

    bool streams_follow_default() const override {
        std::lock_guard lock(state_->mutex);
        return state_->script.streams_follow_default;
    }

    // A port that connected while the server was down reports "none" for its whole life; otherwise
    // the current scripted name is read on each call.
    std::string server() const override {
        std::lock_guard lock(state_->mutex);
        return reached_ ? state_->script.server : "none";
    }

private:
    template <class Callback>
    Result<std::unique_ptr<DeviceStream>> open(const StreamConfig& config, Callback data, FailureCallback failed) {
        constexpr Direction direction = std::is_same_v<Callback, InputCallback> ? Direction::Capture : Direction::Playback;
        std::lock_guard lock(state_->mutex);
        record(*state_, "open", direction);
        // Recorded before any failure is checked, so opened_config and opened_format show the last
        // request even when the open fails.
        state_->opened_config[index_of(direction)] = config;
        state_->opened_format[index_of(direction)] = sample_format_of(data);
        const auto& failure =
            direction == Direction::Capture ? state_->script.open_input_error : state_->script.open_output_error;
        // A scripted open error wins over a dead server: with both, its text is returned rather
        // than "no sound server".
        if (failure) return make_error(*failure);
        if (!alive()) return make_error("no sound server");
        return std::unique_ptr<DeviceStream>(
            std::make_unique<FakeStream<Callback>>(state_, direction, std::move(data), std::move(failed)));
    }

    // With the server's lock held: the server this port reached still runs.
    bool alive() const { return reached_ && generation_ == state_->generation && state_->script.up; }

    std::shared_ptr<State> state_;
    // False when the script said down at connection, which keeps alive() false for good.
    bool reached_;
    // The server's generation at connection; go_down() increments the shared one, so every port
    // made before it stops being alive.
    int generation_;
    std::function<void()> watch_;
};

}  // namespace

FakeSoundServer::FakeSoundServer(FakeScript script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
}

PortConnector FakeSoundServer::connector() {
    // The lambda captures the shared_ptr, so it can still connect after the FakeSoundServer object
    // is gone.
    return [state = state_]() -> std::unique_ptr<DevicePort> {
        std::function<void()> on_connect;
        {
            std::lock_guard lock(state->mutex);
            on_connect = state->script.on_connect;
        }
        // The hook runs unlocked before "connect" is logged, so a connection held in the hook does
        // not appear in calls() until it returns.
        if (on_connect) on_connect();
        std::lock_guard lock(state->mutex);
        state->calls.push_back("connect");
        // A throwing connect is logged first, so count("connect") counts failed attempts too.
        if (state->script.connect_throws) throw std::runtime_error("fake port: connect failed");
        // Constructed with the lock held, because the port's constructor reads script.up and
        // generation.
        return std::make_unique<FakePort>(state);
    };
}

// change runs with the mutex held, so it must not call any method of this server.
void FakeSoundServer::edit(const std::function<void(FakeScript&)>& change) {
    std::lock_guard lock(state_->mutex);
    change(state_->script);
}

std::vector<std::string> FakeSoundServer::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// Counts exact entries, e.g. "open input" counts failed opens as well as successful ones.
std::size_t FakeSoundServer::count(const std::string& call) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count(state_->calls.begin(), state_->calls.end(), call));
}

std::optional<StreamConfig> FakeSoundServer::opened_config(Direction direction) const {
    std::lock_guard lock(state_->mutex);
    return state_->opened_config[index_of(direction)];
}

std::optional<SampleFormat> FakeSoundServer::opened_format(Direction direction) const {
    std::lock_guard lock(state_->mutex);
    return state_->opened_format[index_of(direction)];
}

bool FakeSoundServer::running(Direction direction) const {
    std::lock_guard lock(state_->mutex);
    return direction == Direction::Capture ? state_->input_callback != nullptr : state_->output_callback != nullptr;
}

// The failure callback runs with the lock held; afterwards the failure and data pointers of that
// direction are cleared, so running() turns false and a second fail() returns false. The stream
// object lives on until its owner destroys it, and its destructor then finds nothing left to
// clear.
bool FakeSoundServer::fail(Direction direction) {
    std::lock_guard lock(state_->mutex);
    auto& failure = state_->failure_callback[index_of(direction)];
    if (failure == nullptr) return false;
    (*failure)();
    failure = nullptr;
    if (direction == Direction::Capture) {
        state_->input_callback = nullptr;
    } else {
        state_->output_callback = nullptr;
    }
    return true;
}

// up is cleared and the generation bumped before the streams fail, so the ports made so far stay
// dead even once edit() sets up again; a direction with no running stream is skipped by fail()
// returning false.
void FakeSoundServer::go_down() {
    edit([](FakeScript& s) { s.up = false; });
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
    }
    fail(Direction::Capture);
    fail(Direction::Playback);
}

// Each watch runs with the lock held, so it must not call into this server; ports already
// destroyed have removed their entries.
void FakeSoundServer::devices_changed() {
    std::lock_guard lock(state_->mutex);
    for (auto* watch : state_->watches) (*watch)();
}

}  // namespace varnel::testing
