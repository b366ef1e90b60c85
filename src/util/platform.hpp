// The calls that differ between the systems the helper ships on, Linux and macOS; the rest of
// the code reaches the operating system only through the standard library and POSIX calls
// both share (real-time scheduling has its own module, util/realtime.hpp). Any thread.
#pragma once

#include <string_view>

namespace varnel {

// Names the calling thread as debuggers and per-thread process listings show it. Linux keeps
// at most 15 bytes of a name and macOS 63: a longer name is cut to that.
void set_current_thread_name(std::string_view name);

}  // namespace varnel
