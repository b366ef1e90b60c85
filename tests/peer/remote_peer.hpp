// The test peer: headless Chromium playing the remote voice service (tests/remote), driven
// over JSON Lines. One process serves a whole test binary; each "answer" starts a fresh
// connection on it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace varnel::testing {

class RemotePeer {
public:
    using json = nlohmann::json;

    RemotePeer() : process_({"node", source_dir() + "/tests/remote/remote-peer.mjs"}) {}
    ~RemotePeer() {
        process_.write("{\"cmd\":\"quit\"}\n");
        process_.wait(std::chrono::seconds(15));
    }

    // Sends one command and returns its reply; {"event":"timeout"} when none came.
    json command(json cmd, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const int id = ++next_id_;
        cmd["id"] = id;
        process_.write(cmd.dump() + "\n");
        json reply = json{{"event", "timeout"}};
        process_.read_until(
            [&](const std::string& line) {
                json j = json::parse(line, nullptr, false);
                if (j.is_discarded()) return false;
                if (j.contains("id") && j["id"] == id) {
                    reply = j;
                    return true;
                }
                events_.push_back(j);
                return false;
            },
            timeout);
        return reply;
    }

    // True once an unsolicited event matching pred has arrived (seen earlier or now).
    bool wait_event(const std::function<bool(const json&)>& pred,
                    std::chrono::milliseconds timeout) {
        for (const json& e : events_) {
            if (pred(e)) return true;
        }
        return process_
            .read_until(
                [&](const std::string& line) {
                    json j = json::parse(line, nullptr, false);
                    if (j.is_discarded()) return false;
                    events_.push_back(j);
                    return pred(j);
                },
                timeout)
            .has_value();
    }

    bool saw_event(const std::function<bool(const json&)>& pred) const {
        for (const json& e : events_) {
            if (pred(e)) return true;
        }
        return false;
    }

    const std::vector<json>& events() const { return events_; }
    // Forgets the events of earlier connections.
    void clear_events() { events_.clear(); }
    std::string stderr_text() { return process_.stderr_text(); }

private:
    // VARNEL_SOURCE_DIR (set by ctest), else the source tree this was built from.
    static std::string source_dir() {
        const char* dir = std::getenv("VARNEL_SOURCE_DIR");
        return dir ? dir : VARNEL_DEFAULT_SOURCE_DIR;
    }

    Subprocess process_;
    int next_id_ = 0;
    std::vector<json> events_;
};

}  // namespace varnel::testing
