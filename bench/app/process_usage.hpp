// ProcessUsage: one reading of another process's memory and CPU time from /proc, for the
// session benchmark's figures of the helper during a call.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace varnel::bench {

struct ProcessUsage {
    std::chrono::steady_clock::time_point at;
    long rss_kb = 0;    // VmRSS
    long hwm_kb = 0;    // VmHWM: the resident peak so far
    long threads = 0;   // Threads
    double cpu_s = 0;   // utime + stime
};

// nullopt when the process is gone or /proc cannot be read.
inline std::optional<ProcessUsage> read_usage(pid_t pid) {
    ProcessUsage u;
    u.at = std::chrono::steady_clock::now();
    const std::string base = "/proc/" + std::to_string(pid);

    std::ifstream status(base + "/status");
    if (!status) return std::nullopt;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "VmRSS:") u.rss_kb = value;
        if (key == "VmHWM:") u.hwm_kb = value;
        if (key == "Threads:") u.threads = value;
    }

    std::ifstream stat_file(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && rest >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return u;
}

// CPU time between two readings as a percentage of one core.
inline double cpu_percent(const ProcessUsage& from, const ProcessUsage& to) {
    const double wall = std::chrono::duration<double>(to.at - from.at).count();
    return wall > 0 ? 100.0 * (to.cpu_s - from.cpu_s) / wall : 0.0;
}

}  // namespace varnel::bench
