// The calls of the test support that differ between Linux and macOS, in one place: a pipe
// whose ends close on exec, another process's threads, children and memory, and moving a
// thread to round-robin real-time scheduling. On Linux they read /proc and call
// sched_setscheduler; elsewhere the process queries find nothing and the scheduling change
// is refused, so the tests that need them say so and the rest of the support builds and runs
// unchanged. Every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

// pipe() with both ends close-on-exec; false (errno set) when it fails.
bool make_pipe(int fds[2]);

// The threads of a process (Linux: /proc/<pid>/task), by TID; empty when it is gone or the
// system cannot tell.
std::vector<pid_t> process_threads(pid_t pid);
// Every process below root, by parent PID (root itself not included).
std::vector<pid_t> process_descendants(pid_t root);
// True while the process exists and has not ended (a zombie has ended).
bool process_running(pid_t pid);
// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); nullopt when unreadable.
std::optional<long> process_status_kb(pid_t pid, const std::string& field);

// Round-robin real-time scheduling at `priority` for one thread (0: the calling thread).
// A thread already under a real-time policy keeps its own when keep_realtime is set (true
// then). False when the system does not permit it.
bool make_thread_round_robin(pid_t tid, int priority, bool keep_realtime = false);
// Every thread of a process (0: the calling thread only); true when all of them moved.
bool make_process_round_robin(pid_t pid, int priority, bool keep_realtime = false);

}  // namespace varnel::testing
