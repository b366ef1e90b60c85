#include "util/platform.hpp"

#include <pthread.h>

#include <cstddef>
#include <string>

namespace varnel {
namespace {
#if defined(__APPLE__)
constexpr std::size_t MAX_THREAD_NAME_BYTES = 63;  // MAXTHREADNAMESIZE less the terminator
#else
constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;  // the kernel's TASK_COMM_LEN less the terminator
#endif
}  // namespace

void set_current_thread_name(std::string_view name) {
    const std::string text(name.substr(0, MAX_THREAD_NAME_BYTES));
#if defined(__APPLE__)
    pthread_setname_np(text.c_str());  // macOS names only the calling thread
#else
    pthread_setname_np(pthread_self(), text.c_str());
#endif
}

}  // namespace varnel
