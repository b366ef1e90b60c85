// Pieces shared by the end-to-end tests: the helper binary driven over its line protocol, and
// what they take from the test-support library (a private sound server, the test peer as the
// voice service, the tone analysis).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pulse_server.hpp"
#include "remote_peer.hpp"
#include "subprocess.hpp"
#include "test_paths.hpp"
#include "tone_analysis.hpp"

namespace varnel::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The helper under test.
class Helper {
public:
    explicit Helper(std::map<std::string, std::string> env)
        : process_({helper_binary()}, Subprocess::Options{std::move(env), false}) {}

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

}  // namespace varnel::testing
