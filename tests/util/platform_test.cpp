#include "util/platform.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace varnel {
namespace {

std::string name_of_current_thread() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A name longer than the system keeps is cut, not refused (Linux refuses it whole).
TEST(ThreadName, SetOnTheCallingThreadAndCutToWhatTheSystemKeeps) {
#if defined(__APPLE__)
    constexpr std::size_t KEPT = 63;
#else
    constexpr std::size_t KEPT = 15;
#endif
    for (const std::string name : {"varnel-short", "varnel-a-rather-long-thread-name-that-no-system-keeps-in-full-at-all"}) {
        std::string seen;
        std::thread([&] {
            set_current_thread_name(name);
            seen = name_of_current_thread();
        }).join();
        EXPECT_EQ(seen, name.substr(0, KEPT));
    }
}


}  // namespace
}  // namespace varnel
