#include "pulse_server.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "subprocess.hpp"
#include "test_paths.hpp"
#include "test_platform.hpp"

namespace varnel::testing {
namespace {

std::string script() { return source_dir() + "/scripts/pulse-server.sh"; }

}  // namespace

PulseServer::PulseServer(const std::vector<std::string>& options) : options_(options) {
    char tmpl[] = "/tmp/varnel-pulse-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    start();
}

bool PulseServer::restart() {
    stop();
    return start();
}

bool PulseServer::start() {
    if (dir_.empty()) return false;  // no folder: error() says why
    // A server killed a moment ago may not have gone yet, and the script refuses to start
    // beside it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && process_running(pid_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started_ = false;
    pid_ = -1;
    env_.clear();
    error_.clear();
    std::vector<std::string> argv{"bash", script(), "start", dir_.string()};
    argv.insert(argv.end(), options_.begin(), options_.end());
    const pid_t starter = spawn(argv);
    if (starter < 0 || wait_child(starter) != 0) {
        error_ = "pulse-server.sh start failed (see " + (dir_ / "log").string() + ")";
        return false;
    }
    std::ifstream env(dir_ / "env");
    for (std::string line; std::getline(env, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::string pid = this->env("PULSE_SERVER_PID");
    if (pid.empty() || this->env("PULSE_SERVER").empty()) {
        error_ = "pulse-server.sh wrote no usable " + (dir_ / "env").string();
        return false;
    }
    pid_ = static_cast<pid_t>(std::stol(pid));
    started_ = true;
    return true;
}

bool PulseServer::add_default_devices(const std::string& name, int tone_hz) {
    const std::string speaker = name + "_speaker", feed = name + "_mic_feed", mic = name + "_mic";
    const std::vector<std::vector<std::string>> steps = {
        {"load-module", "module-null-sink", "sink_name=" + speaker, "rate=48000", "channels=2"},
        {"load-module", "module-null-sink", "sink_name=" + feed, "rate=48000", "channels=2"},
        {"load-module", "module-sine", "sink=" + feed, "frequency=" + std::to_string(tone_hz)},
        {"load-module", "module-remap-source", "source_name=" + mic, "master=" + feed + ".monitor"},
        {"set-default-source", mic},
        {"set-default-sink", speaker},
    };
    for (const auto& step : steps) {
        std::vector<std::string> argv{"env"};
        for (const auto& [key, value] : env_) argv.push_back(key + "=" + value);
        argv.push_back("pactl");
        argv.insert(argv.end(), step.begin(), step.end());
        const pid_t pactl = spawn(argv);
        if (pactl < 0 || wait_child(pactl) != 0) {
            error_ = "pactl " + step.front() + " failed";
            return false;
        }
    }
    return true;
}

PulseServer::~PulseServer() {
    if (dir_.empty()) return;
    stop();
    if (started_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string PulseServer::env(const std::string& key) const {
    const auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
}

void PulseServer::set_environment() const {
    for (const auto& [key, value] : env_) setenv(key.c_str(), value.c_str(), 1);
}

void PulseServer::stop() {
    if (dir_.empty()) return;
    const pid_t stopper = spawn({"bash", script(), "stop", dir_.string()});
    if (stopper > 0) wait_child(stopper);
}

void PulseServer::kill_now() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace varnel::testing
