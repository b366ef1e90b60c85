#include "realtime_kit_bus.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "subprocess.hpp"
#include "test_paths.hpp"

namespace varnel::testing {
namespace {

constexpr uid_t NOBODY = 65534;   // Debian's nobody
constexpr gid_t NOGROUP = 65534;  // and nogroup

std::string script() { return source_dir() + "/scripts/realtime-kit-bus.sh"; }

// GStreamer's plugin registry of this process's user, where it keeps it, into `to`: a user with
// an empty cache would load every installed plugin to scan it (seconds, many times that under
// a sanitizer, and tens of MiB that stay mapped), which is not what is measured here.
void copy_gstreamer_registry(const std::filesystem::path& to) {
    std::filesystem::path from;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
        from = std::filesystem::path(cache) / "gstreamer-1.0";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        from = std::filesystem::path(home) / ".cache" / "gstreamer-1.0";
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(from, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("registry.", 0) == 0) std::filesystem::copy_file(entry.path(), to / name, error);
    }
}

}  // namespace

std::vector<std::string> as_unprivileged_user(std::vector<std::string> argv) {
    std::vector<std::string> wrapped{"prlimit", "--rtprio=0:0", "setpriv", "--reuid=" + std::to_string(NOBODY),
                                     "--regid=" + std::to_string(NOGROUP), "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

RealtimeKitBus::RealtimeKitBus(Without without) {
    char tmpl[] = "/tmp/varnel-rtkit-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    std::vector<std::string> argv{"bash", script(), "start", dir_.string()};
    if (without == Without::rtkit) argv.push_back("--without-rtkit");
    const pid_t starter = spawn(argv);
    if (starter < 0 || wait_child(starter) != 0) {
        error_ = "realtime-kit-bus.sh start failed (see the logs in " + dir_.string() + ")";
        return;
    }
    std::ifstream env(dir_ / "env");
    for (std::string line; std::getline(env, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::filesystem::path home = dir_ / "home";
    const std::filesystem::path registry = home / ".cache" / "gstreamer-1.0";
    std::filesystem::create_directories(registry);
    copy_gstreamer_registry(registry);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (chown(entry.path().c_str(), NOBODY, NOGROUP) != 0) {
            error_ = "cannot give " + entry.path().string() + " to nobody";
            return;
        }
    }
    if (chown(home.c_str(), NOBODY, NOGROUP) != 0) {
        error_ = "cannot give " + home.string() + " to nobody";
        return;
    }
    env_["HOME"] = home.string();
    env_["XDG_CACHE_HOME"] = (home / ".cache").string();
    started_ = env_.count("DBUS_SYSTEM_BUS_ADDRESS") == 1;
    if (!started_) error_ = "realtime-kit-bus.sh wrote no usable " + (dir_ / "env").string();
}

RealtimeKitBus::~RealtimeKitBus() {
    if (dir_.empty()) return;
    const pid_t stopper = spawn({"bash", script(), "stop", dir_.string()});
    if (stopper >= 0) wait_child(stopper);
    if (started_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

}  // namespace varnel::testing
