// now_ms: the process-wide millisecond clock. Its start is fixed by the first call from
// any thread, which returns 0; every time stamp of the audio path and the echo gate uses it.
#pragma once
#include <cstdint>

namespace varnel {
std::uint64_t now_ms();
}
