/*
 * Converts between 48 kHz sample counts and nanoseconds, and stamps each packet by its running
 * sample count after anchoring the first one.
 */
#include "peer/outgoing_timestamper.hpp"

namespace varnel {
namespace {

constexpr std::uint64_t RATE = 48000;
constexpr std::uint64_t NS_PER_S = 1'000'000'000;
constexpr std::uint64_t PACKET_SAMPLES = 960;

}  // namespace

// Whole seconds and the rest apart, so that days of running time do not overflow.
std::uint64_t OutgoingTimestamper::samples_to_ns(std::uint64_t samples) {
    const std::uint64_t rest = samples % RATE;
    // Only the sub-second remainder is rounded up: 1 sample gives (1e9 + 47999) / 48000 = 20834
    // ns.
    return samples / RATE * NS_PER_S + (rest * NS_PER_S + RATE - 1) / RATE;
}

std::uint64_t OutgoingTimestamper::ns_to_samples(std::uint64_t ns) {
    // Rounds down, so 20834 ns gives 1 sample again, and the round trip keeps the sample count.
    return ns / NS_PER_S * RATE + ns % NS_PER_S * RATE / NS_PER_S;
}

OutgoingTimestamper::Stamp OutgoingTimestamper::next(std::uint64_t running_time_ns,
                                                      std::uint64_t lost_samples) {
    Stamp stamp;
    // Once anchored, the running time is ignored; lost samples both move the stamp forward and
    // mark it discontinuous.
    if (next_sample_) {
        stamp.sample = *next_sample_ + lost_samples;
        stamp.discont = lost_samples > 0;
    } else {
        stamp.sample = ns_to_samples(running_time_ns);
    }
    stamp.pts_ns = samples_to_ns(stamp.sample);
    next_sample_ = stamp.sample + PACKET_SAMPLES;
    return stamp;
}

}  // namespace varnel
