// JitterEstimator: how late packets arrive, and the playout delay that rides that out.
//
// In: each packet's arrival instant with its RTP timestamp, the spans during which the output
// side itself stood still (note_output_stall), and how far ahead of taking packets in the
// output decides what it plays (note_lead: one device block plus one refill). Out: the
// expected arrival of any timestamp, and target_ms(), the delay to hold between a packet's
// expected arrival and its playout.
//
// The timeline: the fastest packets of the last BASE_WINDOW define when a timestamp is due
// (a sender clock that drifts is followed; a path that gets slower is followed once no packet
// of the last BASE_WINDOW came at the old speed, a faster one at once). A packet's lateness is
// how far behind that timeline it arrived.
//
// The target: the largest lateness of the last PEAK_WINDOW (a burst after a Wi-Fi stall, a
// packet overtaken by three others, the tail of the jitter), plus the output's lead and a
// small margin, within TARGET_MIN_MS..TARGET_MAX_MS. It rises at once with a later packet and
// falls slowly once such lateness has left the window; when the timeline moves to a slower
// path, lateness that was only the step to that path is forgotten with it. Lateness that
// falls inside a stall of the output side is not counted: when the whole process stood still
// (descheduled, stopped), its packets waited too, and a deeper buffer would not have saved a
// single sample.
//
// Pure and clock-injected: every instant is passed in. Owned by one PlayoutBuffer; storage is
// fixed, nothing allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/rtp_packet.hpp"

namespace varnel {

inline constexpr double TARGET_MIN_MS = 20.0;
inline constexpr double TARGET_MAX_MS = 300.0;
// Beyond the lateness and the output's lead: the output callback's own timing wobble.
inline constexpr double TARGET_MARGIN_MS = 5.0;
inline constexpr double BASE_WINDOW_MS = 1000.0;
inline constexpr double PEAK_WINDOW_MS = 10000.0;

class JitterEstimator {
public:
    JitterEstimator();

    // A packet whose audio starts at (extended) timestamp `ts`.
    void note_arrival(Instant arrival, std::int64_t ts);
    // The output side ran nothing in [from, to).
    void note_output_stall(Instant from, Instant to);
    // The output decides what it plays up to `ms` before it plays it.
    void note_lead(double ms);
    // Forgets the timeline (a new sender, a jump in its clock); the lateness covered is kept
    // and falls slowly from there, as the network is the same.
    void reset_timeline();

    bool has_timeline() const { return have_base_; }
    // Microseconds on the arrival clock at which audio at `ts` is due, if on time.
    std::int64_t expected_arrival_us(std::int64_t ts) const { return base_us_ + ts_to_us(ts); }
    double target_ms() const;
    // The lateness the target covers now, and that of the most recent packet (stalls excused).
    double peak_lateness_ms() const { return peak_ms_; }
    double last_lateness_ms() const { return last_lateness_ms_; }

    static std::int64_t ts_to_us(std::int64_t ts) { return ts * 1000 / 48; }
    static std::int64_t to_us(Instant t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }

private:
    // What the packets that arrived within one BUCKET_US said.
    struct Bucket {
        std::int64_t index = -1;           // arrival_us / BUCKET_US; -1: empty
        std::size_t packets = 0;
        std::int64_t fastest_transit_us = 0;
        std::int64_t latest_transit_us = 0;  // stalls excused
        double lateness_ms = 0.0;            // the largest, against the timeline of its time
    };
    struct Stall {
        std::int64_t from_us = 0;
        std::int64_t to_us = 0;
    };
    static constexpr std::int64_t BUCKET_US = 100'000;
    static constexpr std::size_t BUCKETS = static_cast<std::size_t>(PEAK_WINDOW_MS * 1000.0) / BUCKET_US;

    std::int64_t stalled_us_within(std::int64_t from_us, std::int64_t to_us) const;
    Bucket& bucket_for(std::int64_t index);
    // The fastest transit over the base window that ends with bucket `now_index`.
    bool fastest_within_base(std::int64_t now_index, std::int64_t& fastest) const;

    std::array<Bucket, BUCKETS> buckets_{};
    bool have_base_ = false;
    std::int64_t base_us_ = 0;  // transit of an on-time packet: arrival minus the timestamp's position
    std::int64_t last_arrival_us_ = 0;

    std::array<Stall, 4> stalls_{};
    std::size_t next_stall_ = 0;

    double peak_ms_ = 0.0;  // lateness covered, rising at once and falling slowly
    double lead_ms_;
    double last_lateness_ms_ = 0.0;
};

}  // namespace varnel
