// RemotePeer: a remote WebRTC stack playing the voice service in tests and benchmarks, driven
// over JSON Lines (the protocol of tests/remote/README.md). By default it is the test peer,
// headless Chromium (tests/remote/remote-peer.mjs); any other program that speaks the same
// protocol is plugged in through its command line.
//
// Each command goes out with an "id"; command() returns the reply carrying that id. The events
// the program prints on its own ("state", "dc_open", ...) are kept for wait_event() and
// saw_event(). One process serves many calls: each "answer" replaces the previous connection.
// Used from one thread; the program is asked to quit when the object goes away.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace varnel::testing {

class RemotePeer {
public:
    using json = nlohmann::json;

    // node <source>/tests/remote/remote-peer.mjs
    static std::vector<std::string> chromium_command();

    explicit RemotePeer(std::vector<std::string> command = chromium_command());
    ~RemotePeer();
    RemotePeer(const RemotePeer&) = delete;
    RemotePeer& operator=(const RemotePeer&) = delete;

    // Sends one command and returns its reply; {"event":"timeout","stderr":...} when none came.
    json command(json cmd, std::chrono::milliseconds timeout = std::chrono::seconds(60));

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
