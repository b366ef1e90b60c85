// PulseServer: a private PulseAudio server for one test, run by scripts/pulse-server.sh.
//
// start() runs the script in a fresh folder under /tmp, reads the env lines it writes and sets
// them in this process (PULSE_SERVER and friends), so every later client, cubeb included,
// talks to this server and no other. The destructor stops the server by its PID and removes
// the folder. spawn()/stop_child() start and end helper programs (parec) by PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace varnel::testing {

// Starts argv[0] (searched in PATH) with stdin from /dev/null, stdout to stdout_path
// (/dev/null when empty) and stderr inherited; -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_path = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for a child; its exit status, or -1.
inline int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    wait_child(pid);
}

inline std::string source_dir() {
    if (const char* dir = std::getenv("VARNEL_SOURCE_DIR")) return dir;
    return VARNEL_SOURCE_DIR_DEFAULT;
}

class PulseServer {
public:
    // Extra script options, e.g. {"--mic-rate", "44100"}. nullopt (and a message in error)
    // when the server does not come up.
    static std::optional<PulseServer> start(const std::vector<std::string>& options, std::string& error) {
        char tmpl[] = "/tmp/varnel-pulse-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error = "mkdtemp failed";
            return std::nullopt;
        }
        PulseServer server(tmpl);
        std::vector<std::string> argv{"bash", script(), "start", server.dir_};
        argv.insert(argv.end(), options.begin(), options.end());
        const pid_t pid = spawn(argv);
        if (pid < 0 || wait_child(pid) != 0) {
            error = "pulse-server.sh start failed (see " + server.dir_ + "/log)";
            server.keep_dir_ = true;
            return std::nullopt;
        }
        std::ifstream env(server.dir_ + "/env");
        for (std::string line; std::getline(env, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            server.env_[line.substr(0, eq)] = line.substr(eq + 1);
            setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
        server.pid_ = static_cast<pid_t>(std::stol(server.env_.at("PULSE_SERVER_PID")));
        return server;
    }

    PulseServer(PulseServer&& other) noexcept
        : dir_(std::move(other.dir_)), env_(std::move(other.env_)), pid_(other.pid_), keep_dir_(other.keep_dir_) {
        other.dir_.clear();
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    PulseServer& operator=(PulseServer&&) = delete;

    ~PulseServer() {
        if (dir_.empty()) return;
        const pid_t pid = spawn({"bash", script(), "stop", dir_});
        if (pid > 0) wait_child(pid);
        if (!keep_dir_) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    std::string env(const std::string& key) const { return env_.count(key) ? env_.at(key) : std::string(); }

    // The server dies at once, as in a crash.
    void kill_now() const { kill(pid_, SIGKILL); }

private:
    explicit PulseServer(std::string dir) : dir_(std::move(dir)) {}
    static std::string script() { return source_dir() + "/scripts/pulse-server.sh"; }

    std::string dir_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    bool keep_dir_ = false;
};

}  // namespace varnel::testing
