#include "util/realtime_kit.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

namespace varnel {
namespace {

constexpr const char* SERVICE = "org.freedesktop.RealtimeKit1";
constexpr const char* OBJECT = "/org/freedesktop/RealtimeKit1";
constexpr const char* INTERFACE = "org.freedesktop.RealtimeKit1";
// A desktop starts the daemon on the first call (bus activation), which may take a while.
constexpr std::uint64_t CALL_TIMEOUT_US = 5'000'000;

// sd_bus_error, freed on every path.
struct BusError {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }

    // The daemon's own message where there is one ("The name org.freedesktop.RealtimeKit1 was
    // not provided by any .service files"), else the system's text for the error number.
    std::string text(int result) const {
        if (sd_bus_error_is_set(&error) && error.message) return error.message;
        return std::strerror(-result);
    }
};

}  // namespace

void RealtimeKit::BusUnref::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

Result<RealtimeKit> RealtimeKit::connect() {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        return make_error(std::string("cannot reach the system bus: ") + std::strerror(-r));
    }
    RealtimeKit kit(bus);
    (void)sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_US);
    return kit;
}

Result<RealtimeKitLimits> RealtimeKit::limits() {
    RealtimeKitLimits limits;
    BusError error;
    std::int32_t max_priority = 0;
    int r = sd_bus_get_property_trivial(bus_.get(), SERVICE, OBJECT, INTERFACE, "MaxRealtimePriority",
                                        &error.error, 'i', &max_priority);
    if (r < 0) return make_error(error.text(r));
    limits.max_priority = max_priority;
    BusError rttime_error;
    std::int64_t rttime_max_us = 0;
    r = sd_bus_get_property_trivial(bus_.get(), SERVICE, OBJECT, INTERFACE, "RTTimeUSecMax",
                                    &rttime_error.error, 'x', &rttime_max_us);
    if (r < 0) return make_error(rttime_error.text(r));
    limits.rttime_max_us = rttime_max_us;
    return limits;
}

Status RealtimeKit::make_thread_realtime(pid_t tid, int priority) {
    BusError error;
    const int r = sd_bus_call_method(bus_.get(), SERVICE, OBJECT, INTERFACE, "MakeThreadRealtime", &error.error,
                                     nullptr, "tu", static_cast<std::uint64_t>(tid),
                                     static_cast<std::uint32_t>(priority));
    if (r < 0) return make_error(error.text(r));
    return {};
}

}  // namespace varnel
