// RealtimeKit: the D-Bus service (org.freedesktop.RealtimeKit1, on the system bus) through which
// desktop Linux gives real-time scheduling to the threads of a normal user's programs, within
// its own limits: a priority no higher than its MaxRealtimePriority, and only for a process
// whose RLIMIT_RTTIME hard limit is no higher than its RTTimeUSecMax. It asks polkit whether
// the user may have it.
//
// Every call is a round trip to the daemon (and on to polkit), so it belongs on a thread that
// can wait: the real-time broker's (util/realtime.cpp). One thread uses a RealtimeKit at a time.
// Linux only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "util/result.hpp"

struct sd_bus;

namespace varnel {

struct RealtimeKitLimits {
    int max_priority = 0;
    std::int64_t rttime_max_us = 0;
};

class RealtimeKit {
public:
    // The system bus (DBUS_SYSTEM_BUS_ADDRESS, or the system's own socket); fails when there is
    // none. That RealtimeKit answers there shows only with the first call.
    static Result<RealtimeKit> connect();

    Result<RealtimeKitLimits> limits();
    // Round-robin at `priority` for the thread `tid` of this process.
    Status make_thread_realtime(pid_t tid, int priority);

private:
    struct BusUnref {
        void operator()(sd_bus* bus) const;
    };
    explicit RealtimeKit(sd_bus* bus) : bus_(bus) {}
    std::unique_ptr<sd_bus, BusUnref> bus_;
};

}  // namespace varnel
