/*
 * Reads SystemClock's milliseconds from the dsp clock's shared now_ms function.
 */
#include "app/loop_clock.hpp"

#include "dsp/clock.hpp"

namespace varnel {

std::uint64_t SystemClock::now_ms() { return varnel::now_ms(); }

}  // namespace varnel
