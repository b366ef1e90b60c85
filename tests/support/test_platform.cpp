#include "test_platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#endif

namespace varnel::testing {

#if defined(__linux__)

namespace {

// The numeric names in a /proc folder.
std::vector<pid_t> numbered_entries(const std::string& folder) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto after_name = line.rfind(')');  // the name may hold spaces and parentheses
    if (after_name == std::string::npos) return std::nullopt;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + after_name + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
    return static_cast<pid_t>(parent);
}

}  // namespace

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

std::vector<pid_t> process_threads(pid_t pid) { return numbered_entries("/proc/" + std::to_string(pid) + "/task"); }

std::vector<pid_t> process_descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : numbered_entries("/proc")) {
        if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos || after_name + 2 >= line.size()) return false;
    const char state = line[after_name + 2];
    return state != 'Z' && state != 'X';
}

std::optional<long> process_status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

bool make_thread_round_robin(pid_t tid, int priority, bool keep_realtime) {
    if (keep_realtime && sched_getscheduler(tid) != SCHED_OTHER) return true;
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(tid, SCHED_RR, &param) == 0;
}

#else  // macOS and other POSIX systems: no /proc, no scheduling of another process's threads

bool make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return true;
}

bool process_running(pid_t pid) { return ::kill(pid, 0) == 0; }  // a zombie counts as running here
std::vector<pid_t> process_threads(pid_t) { return {}; }
std::vector<pid_t> process_descendants(pid_t) { return {}; }
std::optional<long> process_status_kb(pid_t, const std::string&) { return std::nullopt; }
bool make_thread_round_robin(pid_t, int, bool) { return false; }

#endif

bool make_process_round_robin(pid_t pid, int priority, bool keep_realtime) {
    if (pid == 0) return make_thread_round_robin(0, priority, keep_realtime);
    const std::vector<pid_t> threads = process_threads(pid);
    bool all = !threads.empty();
    for (pid_t tid : threads) all = make_thread_round_robin(tid, priority, keep_realtime) && all;
    return all;
}

}  // namespace varnel::testing
