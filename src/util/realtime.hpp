// Real-time scheduling for the threads that carry audio, so that busy programs at normal
// priority cannot hold off the audio they move. Each such thread asks for itself; the rest of
// the process keeps normal scheduling.
//
// Linux: round-robin (SCHED_RR) at priority 3, below the sound server's own threads (PulseAudio
// runs at 5) and above every normal thread; threads a raised thread starts begin at normal
// priority (SCHED_RESET_ON_FORK). The thread tries sched_setscheduler first, which works for
// root, CAP_SYS_NICE or an RLIMIT_RTPRIO of 3 or more. Where that is refused, as it is for a
// desktop user, RealtimeKit grants it (util/realtime_kit.hpp): the thread hands its id to the
// broker thread, "varnel-rtkit", and goes on at once, at normal priority until the broker's
// round trip to the daemon has raised it. The first refusal is one line on standard error, and
// the threads concerned run at normal priority.
//
// The cap on a runaway real-time thread: start_realtime_scheduling lowers the process's
// RLIMIT_RTTIME to RTTIME_SOFT_US (soft) and RTTIME_HARD_US (hard), the CPU time a real-time
// thread may use without once waiting. At the soft limit the kernel sends SIGXCPU (by default it
// would end the process); the handler here moves every raised thread back to normal scheduling,
// refuses every later request and writes one line, and the call goes on at normal priority. A
// thread at normal priority is not counted, so the hard limit (SIGKILL) is only reached if that
// fails.
//
// macOS: the Mach time-constraint policy (the one Core Audio's own I/O threads run under) for a
// thread that does up to 2 ms of work in every 20 ms frame; the kernel itself demotes a thread
// that keeps overrunning it. Core Audio's threads already run under it and are not raised here.
#pragma once

#include <cstdint>

namespace varnel {

enum class RealtimeGrant {
    raised,     // the thread runs real-time now
    requested,  // the broker asks RealtimeKit for it; the thread runs real-time once granted
    refused,    // the thread keeps its scheduling
};

constexpr std::int64_t RTTIME_SOFT_US = 100'000;
constexpr std::int64_t RTTIME_HARD_US = 200'000;  // RealtimeKit's default RTTimeUSecMax

// Main, once, before any thread asks: the RLIMIT_RTTIME cap, the SIGXCPU handler, and the
// broker thread where this process may not raise its threads itself. Without it a thread is
// raised only where sched_setscheduler permits it, and nothing caps it.
void start_realtime_scheduling();

// The calling thread. Any thread, an audio callback included: no allocation, no lock, and at
// most one system call that does not block, plus a wake-up of the broker.
RealtimeGrant make_current_thread_realtime() noexcept;

// Back to normal scheduling (a pooled thread leaving the audio task it was raised for). Any
// thread; always permitted.
void drop_current_thread_realtime() noexcept;

}  // namespace varnel
