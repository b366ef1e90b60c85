// The processes of one program under measurement (the helper: one process; a browser: a
// tree of them), read from /proc: their CPU time and proportional memory (PSS, which splits
// shared pages between the processes that map them, so a tree's PSS adds up), and a freeze
// of all of them at once; where one process's CPU goes, thread by thread. Also the busy
// loops that load every core.
//
// Used from the call benchmark's one thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnel::bench {

// The parent PID and the CPU time (user + system, s) of a process, from /proc/<pid>/stat.
struct ProcStat {
    pid_t ppid = 0;
    double cpu_s = 0.0;
    int rt_priority = 0;
    int policy = 0;  // SCHED_OTHER 0, SCHED_FIFO 1, SCHED_RR 2, ...
};

// `path`: /proc/<pid>/stat, or /proc/<pid>/task/<tid>/stat for one thread (the same layout).
inline std::optional<ProcStat> read_stat_file(const std::string& path) {
    std::ifstream file(path);
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    ProcStat out;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, ppid 4; utime and stime are fields 14 and 15;
    // rt_priority 40 and policy 41.
    for (int n = 3; n <= 41 && rest >> field; ++n) {
        if (n == 4) out.ppid = static_cast<pid_t>(std::stol(field));
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
        if (n == 40) out.rt_priority = std::stoi(field);
        if (n == 41) out.policy = std::stoi(field);
    }
    out.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return out;
}

inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
    return read_stat_file("/proc/" + std::to_string(pid) + "/stat");
}

// The threads of these processes that run under a real-time policy (SCHED_FIFO or
// SCHED_RR), which a busy loop at normal priority cannot hold off: "name (FIFO 10)", threads
// of one name and policy counted together.
inline std::vector<std::string> realtime_threads(const std::vector<pid_t>& pids) {
    std::map<std::string, int> found;
    for (pid_t pid : pids) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            const std::string dir = entry.path().string();
            const auto stat = read_stat_file(dir + "/stat");
            if (!stat || (stat->policy != 1 && stat->policy != 2)) continue;
            std::ifstream comm(dir + "/comm");
            std::string name;
            std::getline(comm, name);
            found[name + " (" + (stat->policy == 1 ? "FIFO " : "RR ") + std::to_string(stat->rt_priority) + ")"]++;
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, count] : found) out.push_back(count > 1 ? name + " x" + std::to_string(count) : name);
    return out;
}

// Proportional set size in KiB, from /proc/<pid>/smaps_rollup; 0 when unreadable.
inline long pss_kib(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

// CPU and PSS of a set of processes over a stretch of time. The set is asked for again at
// each reading (a browser may start a process meanwhile); a process's CPU counts from the
// first reading it was in, or from its start when it began during the stretch.
class UsageMeter {
public:
    using Pids = std::function<std::vector<pid_t>()>;
    using Clock = std::chrono::steady_clock;

    explicit UsageMeter(Pids pids) : pids_(std::move(pids)) {}

    void start() {
        started_ = Clock::now();
        at_start_.clear();
        for (pid_t pid : pids_()) {
            if (auto stat = read_proc_stat(pid)) at_start_[pid] = stat->cpu_s;
        }
        pss_samples_.clear();
        sample_memory();
    }
    // One PSS reading of the whole set.
    void sample_memory() {
        long total = 0;
        for (pid_t pid : pids_()) total += pss_kib(pid);
        pss_samples_.push_back(total);
    }
    // Ends the stretch: CPU as a percentage of one core over it.
    double stop() {
        sample_memory();
        const double wall = std::chrono::duration<double>(Clock::now() - started_).count();
        double cpu = 0.0;
        processes_ = 0;
        for (pid_t pid : pids_()) {
            auto stat = read_proc_stat(pid);
            if (!stat) continue;
            ++processes_;
            const auto before = at_start_.find(pid);
            cpu += stat->cpu_s - (before == at_start_.end() ? 0.0 : before->second);
        }
        return wall > 0 ? 100.0 * cpu / wall : 0.0;
    }
    double pss_mean_mib() const {
        if (pss_samples_.empty()) return 0.0;
        double sum = 0;
        for (long kib : pss_samples_) sum += static_cast<double>(kib);
        return sum / static_cast<double>(pss_samples_.size()) / 1024.0;
    }
    double pss_max_mib() const {
        long max = 0;
        for (long kib : pss_samples_) max = std::max(max, kib);
        return static_cast<double>(max) / 1024.0;
    }
    int processes() const { return processes_; }

private:
    Pids pids_;
    Clock::time_point started_;
    std::map<pid_t, double> at_start_;
    std::vector<long> pss_samples_;
    int processes_ = 0;
};

// The threads of one process over a stretch of time: each thread's CPU (% of one core), how
// often it went to sleep and was woken (voluntary context switches per second) and how long
// it waited on a run queue, ready but held off by other threads (schedstat), summed over the
// threads that share a name. Says where a process's CPU goes and how much it was starved.
class ThreadMeter {
public:
    struct Share {
        std::string name;
        int threads = 0;
        double cpu_percent = 0.0;
        double wakeups_per_s = 0.0;
        double waiting_percent = 0.0;  // runnable but not running (schedstat), % of the time
    };

    void start(pid_t pid) {
        pid_ = pid;
        started_ = std::chrono::steady_clock::now();
        at_start_ = read_threads();
    }
    // The shares since start, the busiest first.
    std::vector<Share> stop() const {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::map<std::string, Share> by_name;
        for (const auto& [tid, now] : read_threads()) {
            const auto before = at_start_.find(tid);
            const double cpu = now.cpu_s - (before == at_start_.end() ? 0.0 : before->second.cpu_s);
            const double woken =
                static_cast<double>(now.voluntary - (before == at_start_.end() ? 0 : before->second.voluntary));
            const double waited = now.waiting_s - (before == at_start_.end() ? 0.0 : before->second.waiting_s);
            Share& share = by_name[now.name];
            share.name = now.name;
            ++share.threads;
            if (wall > 0) {
                share.cpu_percent += 100.0 * cpu / wall;
                share.wakeups_per_s += woken / wall;
                share.waiting_percent += 100.0 * waited / wall;
            }
        }
        std::vector<Share> out;
        for (auto& [name, share] : by_name) out.push_back(share);
        std::sort(out.begin(), out.end(), [](const Share& a, const Share& b) { return a.cpu_percent > b.cpu_percent; });
        return out;
    }

private:
    struct ThreadStat {
        std::string name;
        double cpu_s = 0.0;
        unsigned long long voluntary = 0;
        double waiting_s = 0.0;
    };

    std::map<pid_t, ThreadStat> read_threads() const {
        std::map<pid_t, ThreadStat> out;
        const std::string task = "/proc/" + std::to_string(pid_) + "/task";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
            const std::string dir = entry.path().string();
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            ThreadStat t;
            std::ifstream comm(dir + "/comm");
            std::getline(comm, t.name);
            std::ifstream status(dir + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::stoull(line.substr(24));
            }
            // schedstat: time on the CPU, time runnable on a run queue (ns), time slices.
            std::ifstream schedstat(dir + "/schedstat");
            unsigned long long running_ns = 0, waiting_ns = 0;
            if (schedstat >> running_ns >> waiting_ns) t.waiting_s = static_cast<double>(waiting_ns) / 1e9;
            const auto stat = read_stat_file(dir + "/stat");
            if (!stat) continue;  // the thread ended meanwhile
            t.cpu_s = stat->cpu_s;
            out[static_cast<pid_t>(std::stol(name))] = std::move(t);
        }
        return out;
    }

    pid_t pid_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::map<pid_t, ThreadStat> at_start_;
};

// SIGSTOP to every process of the set, then SIGCONT to each after `duration`.
inline void freeze(const std::vector<pid_t>& pids, std::chrono::milliseconds duration) {
    for (pid_t pid : pids) ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(duration);
    for (pid_t pid : pids) ::kill(pid, SIGCONT);
}

// One busy loop per core, at normal priority, each a child process ended by its PID.
class BusyLoops {
public:
    BusyLoops() = default;
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops() { stop(); }

    void start(long count) {
        for (long i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Nothing but arithmetic in the child of a threaded parent.
                volatile std::uint64_t spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    void stop() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        pids_.clear();
    }
    bool running() const { return !pids_.empty(); }

private:
    std::vector<pid_t> pids_;
};

}  // namespace varnel::bench
