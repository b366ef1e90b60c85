#include "util/platform.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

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

#if !defined(__APPLE__)
// Permitted (as root) the thread runs round-robin and a thread it starts does not; refused, the
// thread keeps the scheduling it had. Either way nothing else in the process changes.
TEST(RealtimeThread, RaisesOnlyTheCallingThreadOrLeavesItAsItWas) {
    int raised_policy = -1;
    int child_policy = -1;
    bool permitted = false;
    std::thread([&] {
        const int before = sched_getscheduler(0);
        permitted = make_current_thread_realtime();
        raised_policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        if (!permitted) {
            EXPECT_EQ(raised_policy, before);
        }
        std::thread([&] { child_policy = sched_getscheduler(0); }).join();
    }).join();
    if (permitted) {
        EXPECT_EQ(raised_policy, SCHED_RR);
    }
    EXPECT_EQ(child_policy, SCHED_OTHER);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}
#endif

}  // namespace
}  // namespace varnel
