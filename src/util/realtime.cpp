#include "util/realtime.hpp"

#if defined(__APPLE__)
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <mach/thread_policy.h>
#include <pthread.h>
#else
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "util/diagnostics.hpp"
#include "util/doorbell.hpp"
#include "util/platform.hpp"
#include "util/realtime_kit.hpp"
#include "util/slot_queue.hpp"
#endif

namespace varnel {

#if defined(__APPLE__)

namespace {
// One 20 ms frame per period, of which the thread needs at most 2 ms, done within 10 ms of the
// period's start; other real-time threads may preempt it.
constexpr std::uint64_t PERIOD_NS = 20'000'000;
constexpr std::uint64_t COMPUTATION_NS = 2'000'000;
constexpr std::uint64_t CONSTRAINT_NS = 10'000'000;

std::uint32_t mach_ticks(std::uint64_t ns) {
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    return static_cast<std::uint32_t>(ns * timebase.denom / timebase.numer);
}
}  // namespace

void start_realtime_scheduling() {}

RealtimeGrant make_current_thread_realtime() noexcept {
    thread_time_constraint_policy_data_t policy{};
    policy.period = mach_ticks(PERIOD_NS);
    policy.computation = mach_ticks(COMPUTATION_NS);
    policy.constraint = mach_ticks(CONSTRAINT_NS);
    policy.preemptible = TRUE;
    const kern_return_t result =
        thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_TIME_CONSTRAINT_POLICY,
                          reinterpret_cast<thread_policy_t>(&policy), THREAD_TIME_CONSTRAINT_POLICY_COUNT);
    return result == KERN_SUCCESS ? RealtimeGrant::raised : RealtimeGrant::refused;
}

void drop_current_thread_realtime() noexcept {
    thread_standard_policy_data_t policy{};
    (void)thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_STANDARD_POLICY,
                            reinterpret_cast<thread_policy_t>(&policy), THREAD_STANDARD_POLICY_COUNT);
}

#else

namespace {

constexpr int REALTIME_PRIORITY = 3;
constexpr std::size_t MAX_THREADS = 64;  // raised at once: a handful in a call
constexpr std::size_t MAX_REQUESTS = 64;

// Every thread raised here, or waiting for RealtimeKit, by id: the threads SIGXCPU moves back.
// A slot holds 0 when free.
std::array<std::atomic<pid_t>, MAX_THREADS> tracked_threads{};
// Set by SIGXCPU: no thread runs real-time any more.
std::atomic<bool> revoked{false};

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool is_tracked(pid_t tid) {
    return std::any_of(tracked_threads.begin(), tracked_threads.end(), [&](const auto& slot) { return slot.load() == tid; });
}

bool exists(pid_t tid) { return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH; }

bool claim_slot(pid_t tid) {
    for (auto& slot : tracked_threads) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, tid)) return true;
    }
    return false;
}

// A thread that ended while raised (a sound server client's thread, after its streams went)
// leaves its slot behind; those are freed when the table is full.
bool track(pid_t tid) {
    if (is_tracked(tid) || claim_slot(tid)) return true;
    for (auto& slot : tracked_threads) {
        pid_t gone = slot.load();
        if (gone != 0 && !exists(gone)) slot.compare_exchange_strong(gone, 0);
    }
    return claim_slot(tid);
}

void untrack(pid_t tid) {
    for (auto& slot : tracked_threads) {
        pid_t expected = tid;
        slot.compare_exchange_strong(expected, 0);
    }
}

// 0: the calling thread.
bool set_round_robin(pid_t tid, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

// Keeps reset-on-fork: a thread without privileges may not clear it once set (RealtimeKit sets
// it), and would then stay real-time.
void set_normal(pid_t tid) {
    sched_param param{};
    (void)sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
}

// Lowers RLIMIT_RTTIME to at most `hard_us`, the soft limit to half of it; never raises either.
bool cap_rttime(std::int64_t hard_us) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(hard_us));
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, limit.rlim_max / 2);
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}
static_assert(RTTIME_SOFT_US * 2 == RTTIME_HARD_US);

extern "C" void on_cpu_time_limit(int) {
    const int saved = errno;
    if (!revoked.exchange(true)) {
        for (auto& slot : tracked_threads) {
            if (const pid_t tid = slot.exchange(0)) set_normal(tid);
        }
        // The kernel signals the thread that ran over, which takes it here unless it blocks it.
        char name[16] = {};
        (void)prctl(PR_GET_NAME, name);
        static_assert(RTTIME_SOFT_US == 100'000, "the line below names the limit");
        write_diagnostic("real-time: the thread ", std::string_view(name),
                         " ran for 100 ms without a pause; the audio threads run at normal priority from now on");
    }
    errno = saved;
}

// Asks RealtimeKit for the threads that may not raise themselves, one at a time, on its own
// thread, so that no audio thread waits for the round trip.
class RealtimeBroker {
public:
    bool request(pid_t tid) noexcept {
        if (given_up_.load()) return false;
        if (!requests_.try_push([&](pid_t& slot) { slot = tid; })) return false;
        bell_.ring();
        return true;
    }

    void run() {
        set_current_thread_name("varnel-rtkit");
        for (;;) {
            (void)bell_.wait(bell_.valid() ? -1 : 50);
            pid_t tid = 0;
            while (requests_.try_pop([&](const pid_t& queued) { tid = queued; })) grant(tid);
        }
    }

private:
    void grant(pid_t tid) {
        if (revoked.load() || !is_tracked(tid)) return;  // dropped meanwhile
        if (given_up_.load() || (!kit_ && !connect())) {
            untrack(tid);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const Status made = kit_->make_thread_realtime(tid, priority_);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (!made) {
            untrack(tid);
            if (!refusal_reported_) {
                refusal_reported_ = true;
                write_diagnostic("real-time: not permitted, and RealtimeKit refused (", made.error(),
                                 "): audio threads run at normal priority");
            }
            return;
        }
        // Dropped, or past the CPU time limit, while the request was on its way.
        if (revoked.load() || !is_tracked(tid)) set_normal(tid);
        if (!grant_reported_) {
            grant_reported_ = true;
            char ms[32];
            std::snprintf(ms, sizeof ms, "%.1f", took.count());
            write_diagnostic("real-time: granted by RealtimeKit (round-robin, priority ", std::to_string(priority_),
                             "; the first request took ", ms, " ms)");
        }
    }

    bool connect() {
        Result<RealtimeKit> kit = RealtimeKit::connect();
        if (!kit) return give_up(kit.error());
        Result<RealtimeKitLimits> limits = kit->limits();
        if (!limits) return give_up(limits.error());
        priority_ = std::min(REALTIME_PRIORITY, limits->max_priority);
        if (priority_ < 1) return give_up("it allows no real-time priority");
        // RealtimeKit serves only a process whose hard limit is within its own.
        if (!cap_rttime(std::min(RTTIME_HARD_US, limits->rttime_max_us))) {
            return give_up("the CPU time limit it requires cannot be set");
        }
        kit_.emplace(std::move(kit).value());
        return true;
    }

    bool give_up(const std::string& why) {
        given_up_.store(true);
        write_diagnostic("real-time: not permitted, and RealtimeKit is not available (", why,
                         "): audio threads run at normal priority");
        return false;
    }

    SlotQueue<pid_t, MAX_REQUESTS> requests_;
    Doorbell bell_;
    std::atomic<bool> given_up_{false};
    std::optional<RealtimeKit> kit_;
    int priority_ = REALTIME_PRIORITY;
    bool refusal_reported_ = false;
    bool grant_reported_ = false;
};

std::atomic<RealtimeBroker*> broker{nullptr};

}  // namespace

void start_realtime_scheduling() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    (void)cap_rttime(RTTIME_HARD_US);
    struct sigaction action {};
    action.sa_handler = on_cpu_time_limit;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGXCPU, &action, nullptr);

    // Whether this process may raise its own threads: try on this one and undo it.
    const int policy = sched_getscheduler(0);
    sched_param before{};
    (void)sched_getparam(0, &before);
    if (set_round_robin(0, REALTIME_PRIORITY)) {
        (void)sched_setscheduler(0, policy, &before);
        return;
    }
    // Never destroyed: it serves until the process ends.
    auto* started_broker = new RealtimeBroker();
    broker.store(started_broker);
    std::thread([started_broker] { started_broker->run(); }).detach();
}

RealtimeGrant make_current_thread_realtime() noexcept {
    if (revoked.load()) return RealtimeGrant::refused;
    const pid_t tid = current_tid();
    if (is_tracked(tid)) {
        return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR ? RealtimeGrant::raised
                                                                          : RealtimeGrant::requested;
    }
    if (!track(tid)) return RealtimeGrant::refused;
    if (set_round_robin(0, REALTIME_PRIORITY)) {
        if (!revoked.load()) return RealtimeGrant::raised;
        set_normal(0);  // SIGXCPU came in between
    } else if (RealtimeBroker* requests = broker.load(); requests && requests->request(tid)) {
        return RealtimeGrant::requested;
    }
    untrack(tid);
    return RealtimeGrant::refused;
}

void drop_current_thread_realtime() noexcept {
    untrack(current_tid());
    if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) set_normal(0);
}

#endif

}  // namespace varnel
