// The calls that differ between the systems the helper ships on, Linux and macOS; the rest of
// the code reaches the operating system only through the standard library and POSIX calls
// both share. Any thread.
#pragma once

#include <string_view>

namespace varnel {

// Names the calling thread as debuggers and per-thread process listings show it. Linux keeps
// at most 15 bytes of a name and macOS 63: a longer name is cut to that.
void set_current_thread_name(std::string_view name);

// Moves the calling thread to round-robin real-time scheduling, so that busy programs at
// normal priority cannot hold off the audio work it does. Its priority lies below the sound
// server's own threads (PulseAudio's default is 5) and above every normal thread. Threads it
// starts later begin at normal priority again. Only where the system permits it (root,
// CAP_SYS_NICE, or an RLIMIT_RTPRIO that allows the priority): otherwise the thread keeps its
// scheduling and false is returned. On macOS it does nothing and returns false: CoreAudio
// already runs the audio callbacks on its own real-time threads.
bool make_current_thread_realtime();

}  // namespace varnel
