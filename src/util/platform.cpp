#include "util/platform.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <string>

namespace varnel {
namespace {
#if defined(__APPLE__)
constexpr std::size_t MAX_THREAD_NAME_BYTES = 63;  // MAXTHREADNAMESIZE less the terminator
#else
constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;  // the kernel's TASK_COMM_LEN less the terminator
#endif

constexpr int REALTIME_PRIORITY = 3;
}  // namespace

void set_current_thread_name(std::string_view name) {
    const std::string text(name.substr(0, MAX_THREAD_NAME_BYTES));
#if defined(__APPLE__)
    pthread_setname_np(text.c_str());  // macOS names only the calling thread
#else
    pthread_setname_np(pthread_self(), text.c_str());
#endif
}

bool make_current_thread_realtime() {
#if defined(__APPLE__)
    return false;
#else
    sched_param param{};
    param.sched_priority = REALTIME_PRIORITY;
    // On Linux, 0 is the calling thread alone. Reset on fork: the threads it creates (the
    // WebRTC stack's, the sound server client's) start at normal priority, and only those
    // that carry audio are raised, each by itself.
    return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
#endif
}

}  // namespace varnel
