// RemotePeer: the test peer (tests/remote/remote-peer.mjs, headless Chromium playing the voice
// service) as the session benchmark drives it. Commands go out as JSON Lines with an "id";
// command() returns the reply carrying that id, keeping the peer's own events seen meanwhile.
// One Chromium serves every call of a run: each "answer" replaces the previous connection.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "subprocess.hpp"

namespace varnel::bench {

class RemotePeer {
public:
    explicit RemotePeer(const std::string& source_dir)
        : process_({"node", source_dir + "/tests/remote/remote-peer.mjs"}) {}

    // The reply to cmd, or {"event":"timeout", "stderr": ...}.
    nlohmann::json command(nlohmann::json cmd, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
        const int id = ++next_id_;
        cmd["id"] = id;
        process_.write(cmd.dump() + "\n");
        auto line = process_.read_until(
            [&](const std::string& l) {
                auto j = nlohmann::json::parse(l, nullptr, false);
                return !j.is_discarded() && j.contains("id") && j["id"] == id;
            },
            timeout);
        if (!line) return {{"event", "timeout"}, {"stderr", process_.stderr_text()}};
        return nlohmann::json::parse(*line);
    }

    // "quit": the peer closes Chromium, removes its scratch folder and exits.
    void quit() {
        process_.write(R"({"cmd":"quit"})" "\n");
        process_.wait(std::chrono::seconds(15));
    }

    std::string stderr_text() { return process_.stderr_text(); }

private:
    testing::Subprocess process_;
    int next_id_ = 0;
};

}  // namespace varnel::bench
