#include "remote_peer.hpp"

#include "test_paths.hpp"

namespace varnel::testing {

std::vector<std::string> RemotePeer::chromium_command() {
    return {"node", source_dir() + "/tests/remote/remote-peer.mjs"};
}

RemotePeer::RemotePeer(std::vector<std::string> command) : process_(std::move(command)) {}

RemotePeer::~RemotePeer() { quit(); }

RemotePeer::json RemotePeer::command(json cmd, std::chrono::milliseconds timeout) {
    const int id = ++next_id_;
    cmd["id"] = id;
    process_.write(cmd.dump() + "\n");
    json reply = json{{"event", "timeout"}};
    const auto line = process_.read_until(
        [&](const std::string& l) {
            json j = json::parse(l, nullptr, false);
            if (j.is_discarded()) return false;
            if (j.contains("id") && j["id"] == id) {
                reply = std::move(j);
                return true;
            }
            events_.push_back(std::move(j));
            return false;
        },
        timeout);
    if (!line) reply["stderr"] = process_.stderr_text();
    return reply;
}

Result<std::string> RemotePeer::answer(const std::string& offer, json options, SignallingPath* path,
                                      std::chrono::milliseconds timeout) {
    SignallingPath direct;
    if (path == nullptr) path = &direct;
    options["cmd"] = "answer";
    options["sdp"] = path->offer(offer);
    const json reply = command(std::move(options), timeout);
    if (reply.value("event", "") != "answer" || !reply.contains("sdp") || !reply["sdp"].is_string()) {
        return make_error("the test peer gave no answer: " + reply.dump() + "\nits standard error:\n" +
                          process_.stderr_text());
    }
    return path->answer(reply["sdp"].get<std::string>());
}

bool RemotePeer::wait_event(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) {
    if (saw_event(pred)) return true;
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

bool RemotePeer::saw_event(const std::function<bool(const json&)>& pred) const {
    for (const json& e : events_) {
        if (pred(e)) return true;
    }
    return false;
}

void RemotePeer::quit() {
    if (ended_) return;
    ended_ = true;
    if (process_.wait(std::chrono::milliseconds(0))) return;  // gone already: nothing reads stdin
    process_.write(R"({"cmd":"quit"})" "\n");
    process_.wait(std::chrono::seconds(15));
}

void RemotePeer::kill_now() {
    ended_ = true;
    process_.kill_now();
}

}  // namespace varnel::testing
