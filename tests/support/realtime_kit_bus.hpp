// RealtimeKitBus: RealtimeKit on a private D-Bus system bus (scripts/realtime-kit-bus.sh), and
// the wrapper that runs a command as a normal user, for the tests and the benchmark that run the
// helper the way a desktop user does: no right to real-time scheduling of its own (the user
// nobody, RLIMIT_RTPRIO 0), RealtimeKit to ask. Needs root.
//
// The constructor starts the bus (and polkitd and rtkit-daemon, unless Without::rtkit) in a
// fresh folder under /tmp, which also holds a home folder the user may write, with a copy of
// this user's GStreamer registry (the helper's plugin cache). env() hands a child what it needs; the destructor stops the
// daemons by their PIDs and removes the folder (kept when the start failed: it holds the logs).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace varnel::testing {

// argv as the user nobody (group nogroup), with RLIMIT_RTPRIO 0.
std::vector<std::string> as_unprivileged_user(std::vector<std::string> argv);

class RealtimeKitBus {
public:
    enum class Without { nothing, rtkit };
    explicit RealtimeKitBus(Without without = Without::nothing);
    ~RealtimeKitBus();
    RealtimeKitBus(const RealtimeKitBus&) = delete;
    RealtimeKitBus& operator=(const RealtimeKitBus&) = delete;

    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    // DBUS_SYSTEM_BUS_ADDRESS, and HOME and XDG_CACHE_HOME in a folder the user may write.
    const std::map<std::string, std::string>& env() const { return env_; }

private:
    std::filesystem::path dir_;
    std::map<std::string, std::string> env_;
    bool started_ = false;
    std::string error_;
};

}  // namespace varnel::testing
