// Pieces shared by the end-to-end tests: a private sound server, the test peer (headless
// Chromium as the voice service), the helper binary, and a tone analysis of recordings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include <unistd.h>

#include "subprocess.hpp"
#include "test_paths.hpp"

namespace varnel::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

inline std::string binary() { return helper_binary(); }

// A private sound server, stopped by its PID when the object goes away.
class PulseServer {
public:
    explicit PulseServer(const std::string& name = "suite") {
        dir_ = fs::temp_directory_path() / ("varnel-e2e-pulse-" + name + "-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string cmd = "bash " + source_dir() + "/scripts/pulse-server.sh start " + dir_.string() +
                                " --tone-hz 440 --mic-rate 44100 --mic-channels 2 >/dev/null";
        started_ = std::system(cmd.c_str()) == 0;
        std::ifstream env_file(dir_ / "env");
        std::string line;
        while (std::getline(env_file, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~PulseServer() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Stops the server by its PID; a server already gone is fine.
    void stop() {
        const std::string cmd = "bash " + source_dir() + "/scripts/pulse-server.sh stop " + dir_.string();
        (void)std::system(cmd.c_str());
    }
    bool started() const { return started_ && !env_.empty(); }
    const std::map<std::string, std::string>& env() const { return env_; }
    fs::path dir() const { return dir_; }

private:
    fs::path dir_;
    bool started_ = false;
    std::map<std::string, std::string> env_;
};

// The test peer: headless Chromium answering our offer, driven by JSON Lines.
class RemotePeer {
public:
    RemotePeer() : process_({"node", source_dir() + "/tests/remote/remote-peer.mjs"}) {}

    json command(json cmd, std::chrono::milliseconds timeout = 60s) {
        cmd["id"] = ++next_id_;
        process_.write(cmd.dump() + "\n");
        const int id = next_id_;
        auto line = process_.read_until(
            [&](const std::string& l) {
                auto j = json::parse(l, nullptr, false);
                if (!j.is_discarded()) events_.push_back(j);
                return !j.is_discarded() && j.contains("id") && j["id"] == id;
            },
            timeout);
        if (!line) return json{{"event", "timeout"}, {"stderr", process_.stderr_text()}};
        return json::parse(*line);
    }
    // Waits for an unsolicited event, e.g. {"event":"state","state":"connected"}.
    bool wait_event(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) {
        for (const auto& e : events_)
            if (pred(e)) return true;
        return process_.read_until(
                   [&](const std::string& l) {
                       auto j = json::parse(l, nullptr, false);
                       if (j.is_discarded()) return false;
                       events_.push_back(j);
                       return pred(j);
                   },
                   timeout)
            .has_value();
    }
    std::string stderr_text() { return process_.stderr_text(); }
    // The service vanishes without a word: its process group is killed.
    void kill_now() { process_.kill_now(); }

private:
    Subprocess process_;
    int next_id_ = 0;
    std::vector<json> events_;
};

// The helper under test.
class Helper {
public:
    explicit Helper(std::map<std::string, std::string> env)
        : process_({binary()}, Subprocess::Options{std::move(env), false}) {}

    void send(const json& command) { process_.write(command.dump() + "\n"); }
    // The next event of the given type (earlier events are kept in events()).
    std::optional<json> expect(const std::string& type, std::chrono::milliseconds timeout) {
        auto line = process_.read_until(
            [&](const std::string& l) { return json::parse(l)["type"] == type; }, timeout);
        if (!line) return std::nullopt;
        return json::parse(*line);
    }
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& l : process_.stdout_lines()) out.push_back(json::parse(l));
        return out;
    }
    Subprocess& process() { return process_; }
    // A /proc/<pid>/status field in kB (VmRSS, VmHWM).
    long status_kb(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }

private:
    Subprocess process_;
};

struct Analysis {
    double rms = 0.0;
    double freq_hz = 0.0;
};

// Level and zero-crossing frequency of 48 kHz mono 16-bit samples, over the span between
// the first and the last loud sample (the recorder starts and stops with silence).
inline Analysis analyse(const std::vector<std::int16_t>& samples) {
    Analysis a;
    const auto loud = [](std::int16_t s) { return s > 1000 || s < -1000; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    if (first >= last) return a;
    double sum = 0;
    std::size_t crossings = 0;
    for (auto it = first; it != last; ++it) {
        double x = *it / 32768.0;
        sum += x * x;
        if (it != first && (*(it - 1) < 0) != (*it < 0)) ++crossings;
    }
    const auto n = static_cast<double>(last - first);
    a.rms = std::sqrt(sum / n);
    a.freq_hz = static_cast<double>(crossings) / 2.0 / (n / 48000.0);
    return a;
}

}  // namespace varnel::testing
