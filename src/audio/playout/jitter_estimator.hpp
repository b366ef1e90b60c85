// JitterEstimator: how late packets arrive, and the playout delay that rides that out.
//
// In: each packet's arrival instant with its RTP timestamp, and the spans during which the
// output side itself stood still (note_output_stall). Out: the expected arrival of any
// timestamp (the earliest-arriving packets of the last two seconds define the timeline, so a
// drifting sender clock is followed; a packet more than a second behind it starts a new one)
// and target_ms(), the delay to hold between a packet's expected arrival and its playout.
//
// The target starts at TARGET_START_MS and stays within TARGET_MIN_MS..TARGET_MAX_MS. It grows
// at once to cover lateness seen twice within the timeline window, and shrinks slowly back
// once such lateness is no longer seen. Once means one late packet, or one burst of packets
// arriving together after a stall: that is left to concealment, since a single hiccup of a
// busy machine should not cost every later word its delay. (Packets arriving less than half
// their length apart are taken to have waited together.) Lateness that falls
// inside a stall of the output side is not counted: when the whole process stood still
// (descheduled, stopped), its packets wait too, and a deeper buffer would not have saved a
// single sample.
//
// Pure and clock-injected: every instant is passed in. Owned by one PlayoutBuffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/rtp_packet.hpp"

namespace varnel {

inline constexpr double TARGET_START_MS = 40.0;
inline constexpr double TARGET_MIN_MS = 20.0;
inline constexpr double TARGET_MAX_MS = 120.0;

class JitterEstimator {
public:
    JitterEstimator();

    // A packet of `duration` samples whose audio starts at (extended) timestamp `ts`.
    void note_arrival(Instant arrival, std::int64_t ts, std::uint32_t duration);
    // The output side ran nothing in [from, to).
    void note_output_stall(Instant from, Instant to);
    // Forgets the timeline (a new sender); the target is kept.
    void reset_timeline();

    bool has_timeline() const { return count_ > 0; }
    // Microseconds on the arrival clock at which audio at `ts` is expected, if on time.
    std::int64_t expected_arrival_us(std::int64_t ts) const { return base_us_ + ts_to_us(ts); }
    double target_ms() const { return target_ms_; }
    // Lateness of the most recent packet, stalls excused (for tests and figures).
    double last_lateness_ms() const { return last_lateness_ms_; }

    static std::int64_t ts_to_us(std::int64_t ts) { return ts * 1000 / 48; }
    static std::int64_t to_us(Instant t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }

private:
    struct Transit {
        std::int64_t arrival_us;
        std::int64_t transit_us;   // arrival minus the timestamp's position
        std::int64_t duration_us;  // of the packet's audio
        double lateness_ms;        // behind the timeline on arrival, stalls excused
    };
    struct Stall {
        std::int64_t from_us = 0;
        std::int64_t to_us = 0;
    };
    std::int64_t stalled_us_within(std::int64_t from_us, std::int64_t to_us) const;

    // Transit times of the last TIMELINE_WINDOW, oldest first, in a circular array.
    std::array<Transit, 256> window_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::int64_t base_us_ = 0;  // smallest transit in the window

    std::array<Stall, 4> stalls_{};
    std::size_t next_stall_ = 0;

    double peak_ms_;  // lateness the target covers, decaying towards what is seen
    double target_ms_;
    double last_lateness_ms_ = 0.0;
};

}  // namespace varnel
