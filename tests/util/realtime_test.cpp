#include "util/realtime.hpp"

#include <gtest/gtest.h>

#if !defined(__APPLE__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace varnel {
namespace {

int policy_of_this_thread() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

// Whether this process may raise a thread itself (root in CI); the tests that need it skip
// otherwise.
bool may_raise_threads() {
    bool permitted = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 3;
        permitted = sched_setscheduler(0, SCHED_RR, &param) == 0;
    }).join();
    return permitted;
}

// Permitted: the thread runs round-robin at priority 3 with reset-on-fork, a thread it starts
// and the rest of the process do not, and dropping it brings it back to normal scheduling.
TEST(RealtimeThread, RaisedAloneAndDroppedBackWherePermitted) {
    if (!may_raise_threads()) GTEST_SKIP() << "this process may not use real-time scheduling (not root)";
    int raised_policy = -1;
    int child_policy = -1;
    int dropped_policy = -1;
    RealtimeGrant grant = RealtimeGrant::refused;
    sched_param raised_param{};
    std::thread([&] {
        grant = make_current_thread_realtime();
        raised_policy = sched_getscheduler(0);
        sched_getparam(0, &raised_param);
        EXPECT_EQ(make_current_thread_realtime(), RealtimeGrant::raised) << "asking again changes nothing";
        std::thread([&] { child_policy = policy_of_this_thread(); }).join();
        drop_current_thread_realtime();
        dropped_policy = policy_of_this_thread();
    }).join();
    EXPECT_EQ(grant, RealtimeGrant::raised);
    EXPECT_EQ(raised_policy, SCHED_RR | SCHED_RESET_ON_FORK);
    EXPECT_EQ(raised_param.sched_priority, 3);
    EXPECT_EQ(child_policy, SCHED_OTHER);
    EXPECT_EQ(dropped_policy, SCHED_OTHER);
    EXPECT_EQ(policy_of_this_thread(), SCHED_OTHER);
}

// A thread raised for a user without privileges (RealtimeKit raises it for a desktop user) can
// still be dropped back, by itself or by the SIGXCPU handler: reset-on-fork, which RealtimeKit
// sets, cannot be cleared without privileges.
TEST(RealtimeThread, DroppedBackWithoutPrivileges) {
    if (!may_raise_threads()) GTEST_SKIP() << "this process may not use real-time scheduling (not root)";
    rlimit no_rtprio{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &no_rtprio), 0);
    int policy = -1;
    std::thread([&] {
        ASSERT_EQ(make_current_thread_realtime(), RealtimeGrant::raised);
        // The raw call changes this thread's user alone (glibc's setresuid would change all).
        ASSERT_EQ(syscall(SYS_setresuid, 65534, 65534, 65534), 0);
        drop_current_thread_realtime();
        policy = policy_of_this_thread();
    }).join();
    EXPECT_EQ(policy, SCHED_OTHER);
}

// Refused (a thread of an unprivileged user, RLIMIT_RTPRIO 0) and no broker to ask: the thread
// keeps its scheduling.
TEST(RealtimeThread, RefusedLeavesTheThreadAsItWas) {
    rlimit no_rtprio{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &no_rtprio), 0);
    RealtimeGrant grant = RealtimeGrant::raised;
    int policy = -1;
    std::thread([&] {
        // The raw call changes this thread's user alone (glibc's setresuid would change all).
        if (geteuid() == 0) {
            ASSERT_EQ(syscall(SYS_setresuid, 65534, 65534, 65534), 0);
        }
        grant = make_current_thread_realtime();
        policy = policy_of_this_thread();
    }).join();
    EXPECT_EQ(grant, RealtimeGrant::refused);
    EXPECT_EQ(policy, SCHED_OTHER);
}

// A real-time thread that computes past the soft RLIMIT_RTTIME does not end the process: the
// SIGXCPU handler moves it back to normal scheduling, refuses every later request and says so.
TEST(RealtimeThreadDeathTest, RunawayThreadIsDemotedAndTheProcessGoesOn) {
    if (!may_raise_threads()) GTEST_SKIP() << "this process may not use real-time scheduling (not root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            start_realtime_scheduling();
            rlimit limit{};
            getrlimit(RLIMIT_RTTIME, &limit);
            if (limit.rlim_cur != RTTIME_SOFT_US || limit.rlim_max != RTTIME_HARD_US) std::_Exit(3);
            bool demoted = false;
            std::thread([&] {
                pthread_setname_np(pthread_self(), "varnel-runaway");
                if (make_current_thread_realtime() != RealtimeGrant::raised) std::_Exit(4);
                // Computes without a pause (no blocking call) until the handler demotes it.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (std::chrono::steady_clock::now() < deadline) {
                    if (policy_of_this_thread() == SCHED_OTHER) {
                        demoted = true;
                        break;
                    }
                }
            }).join();
            if (!demoted) std::_Exit(5);
            std::thread([] {
                if (make_current_thread_realtime() != RealtimeGrant::refused) std::_Exit(6);
            }).join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "varnel-live: real-time: the thread varnel-runaway ran for 100 ms without a pause; the audio threads run "
        "at normal priority from now on\n");
}

}  // namespace
}  // namespace varnel

#endif
