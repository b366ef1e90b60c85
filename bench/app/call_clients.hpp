// The clients of the whole-call benchmark: the helper binary (through the test-support
// harness) and a browser client (a second headless Chromium in the test peer's client mode,
// --sound-server) that captures the same microphone with getUserMedia, sends to the same
// test peer and plays its audio to the same speaker. Each makes a call with the test peer
// through a SignallingPath (the direct one, or a network simulator's relay between them),
// reports what it read meanwhile and, once the call has ended, what it says about it. Used
// from the benchmark's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.hpp"
#include "remote_peer.hpp"

namespace varnel::bench {

using namespace std::chrono_literals;

// The test peers' replies; the first waits for Chromium's launch.
inline constexpr auto PEER_TIMEOUT = 90s;
// The remote's voice in every call: a 660 Hz tone, silent until the call turns it up.
inline constexpr double REMOTE_TONE_HZ = 660.0;

// What a client reports once its call has ended.
struct CallEnd {
    std::optional<std::uint64_t> dropped_frames;  // the helper's "dropped" events
    int dropped_events = 0;
    std::optional<double> concealed;              // share of the remote's audio it concealed
    std::string concealed_note;
    std::vector<std::string> speaker_lines;       // the helper's diagnostics about its speaker
    std::string receive_note;                     // Chromium: its jitter buffer over the call
    std::string failure;                          // empty when the call went well
};

// A client under test: makes a call with the remote, reports on it.
class Client {
public:
    virtual ~Client() = default;
    virtual std::string name() const = 0;
    // Offer, the remote's answer (its silent voice), applied, the offer and the answer
    // through `path`; "" once the call is up, else why not.
    virtual std::string connect(testing::RemotePeer& remote, testing::SignallingPath& path) = 0;
    // The last connect's time from applying the answer to being able to talk: the helper's
    // "ready" (connected, data channel open), the browser's data channel open. None when it
    // did not get there or did not say when.
    virtual std::optional<double> ready_ms() const = 0;
    // The client's processes now.
    virtual std::vector<pid_t> pids() const = 0;
    // Reads what the client reports until the deadline (also keeps its pipes drained).
    virtual void pump_until(std::chrono::steady_clock::time_point deadline) = 0;
    // Ends the call.
    virtual CallEnd finish() = 0;
};

// The real binary, a new process for each call, with this process's environment (the
// private sound server) and `env`, run by `command` (empty: the binary itself; or it as
// another user).
class HelperClient final : public Client {
public:
    HelperClient(std::vector<std::string> command, testing::Environment env)
        : command_(std::move(command)), env_(std::move(env)) {}

    std::string name() const override { return "helper"; }
    std::string connect(testing::RemotePeer& remote, testing::SignallingPath& path) override;
    std::optional<double> ready_ms() const override { return ready_ms_; }
    std::vector<pid_t> pids() const override { return {process_->pid()}; }
    void pump_until(std::chrono::steady_clock::time_point deadline) override { process_->pump_until(deadline); }
    CallEnd finish() override;

private:
    std::vector<std::string> command_;
    testing::Environment env_;
    std::unique_ptr<testing::HelperProcess> process_;
    std::optional<double> ready_ms_;
};

// A second headless Chromium as the client: the test peer's client mode, one process for
// the whole run (its launch is not part of any call).
class ChromiumClient final : public Client {
public:
    // processing: Chromium's echo cancellation, noise suppression and gain control on.
    explicit ChromiumClient(bool processing);

    std::string name() const override { return "Chromium"; }
    std::string connect(testing::RemotePeer& remote, testing::SignallingPath& path) override;
    std::optional<double> ready_ms() const override { return ready_ms_; }
    std::vector<pid_t> pids() const override;
    void pump_until(std::chrono::steady_clock::time_point deadline) override;
    CallEnd finish() override;

    // Launches Chromium (the first command waits for it); its version, or "" if it failed.
    std::string launch();

private:
    testing::RemotePeer peer_;
    bool processing_;
    std::optional<double> ready_ms_;
};

}  // namespace varnel::bench
