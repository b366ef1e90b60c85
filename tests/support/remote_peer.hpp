// RemotePeer: a remote WebRTC stack playing the voice service in tests and benchmarks, driven
// over JSON Lines (the protocol of tests/remote/README.md). By default it is the test peer,
// headless Chromium (tests/remote/remote-peer.mjs); any other program that speaks the same
// protocol is plugged in through its command line.
//
// Each command goes out with an "id"; command() returns the reply carrying that id. The events
// the program prints on its own ("state", "dc_open", ...) are kept for wait_event() and
// saw_event(). One process serves many calls: each "answer" replaces the previous connection.
// answer() is the remote's half of "offer, answer" for every client, through a
// SignallingPath: what stands between the client and the remote while they signal.
// Used from one thread; the program is asked to quit when the object goes away.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "subprocess.hpp"
#include "util/result.hpp"

namespace varnel::testing {

// Between a client and the remote while they signal: the offer passes through offer() on its
// way to the remote and the answer through answer() on its way back, and each side gets what
// these return. This one passes both on unchanged; a network simulator swaps the candidates
// for its relay's addresses, so that every packet of the call crosses the relay.
class SignallingPath {
public:
    virtual ~SignallingPath() = default;
    virtual std::string offer(const std::string& sdp) { return sdp; }
    virtual std::string answer(const std::string& sdp) { return sdp; }
};

class RemotePeer {
public:
    using json = nlohmann::json;

    // node <source>/tests/remote/remote-peer.mjs
    static std::vector<std::string> chromium_command();

    explicit RemotePeer(std::vector<std::string> command = chromium_command());
    ~RemotePeer();
    RemotePeer(const RemotePeer&) = delete;
    RemotePeer& operator=(const RemotePeer&) = delete;

    // The first reply of a fresh program waits for Chromium's launch (7-9 s on a busy machine).
    static constexpr std::chrono::milliseconds ANSWER_TIMEOUT{90000};

    // Sends one command and returns its reply; {"event":"timeout","stderr":...} when none came.
    json command(json cmd, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // "answer" to a client's offer, with `options` (tone_hz, gain, ...: tests/remote/README.md):
    // the answer SDP as the client is to apply it. The offer and the answer pass through `path`
    // (none: unchanged). The error holds the program's reply and its standard error.
    Result<std::string> answer(const std::string& offer, json options = json::object(),
                               SignallingPath* path = nullptr, std::chrono::milliseconds timeout = ANSWER_TIMEOUT);

    // True once an event matching pred has arrived (seen earlier or now).
    bool wait_event(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout);
    bool saw_event(const std::function<bool(const json&)>& pred) const;
    const std::vector<json>& events() const { return events_; }
    // Forgets the events of earlier connections.
    void clear_events() { events_.clear(); }

    std::string stderr_text() { return process_.stderr_text(); }
    // The program's PID (Chromium's processes are its descendants).
    pid_t pid() const { return process_.pid(); }

    // "quit": the program closes its stack, removes its scratch files and exits; waits for it.
    void quit();
    // The service vanishes without a word: its process group is killed.
    void kill_now();

private:
    Subprocess process_;
    int next_id_ = 0;
    bool ended_ = false;
    std::vector<json> events_;
};

}  // namespace varnel::testing
