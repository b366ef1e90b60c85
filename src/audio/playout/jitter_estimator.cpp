#include "audio/playout/jitter_estimator.hpp"

#include <algorithm>

namespace varnel {

namespace {
// Transit times older than this no longer define the timeline.
constexpr std::int64_t TIMELINE_WINDOW_US = 2'000'000;
// A packet this much later than the timeline is no network delay: the sender's clock jumped
// (or it paused without its timestamps showing it). It starts a new timeline.
constexpr std::int64_t TIMELINE_JUMP_US = 1'000'000;
// Beyond the lateness itself: the output's own granularity (the part of a refill already
// decoded, the time a packet waits for the next callback).
constexpr double TARGET_MARGIN_MS = 20.0;
// How fast the covered lateness falls back once packets come on time again.
constexpr double SHRINK_TIME_CONSTANT_MS = 3000.0;
}  // namespace

JitterEstimator::JitterEstimator()
    : peak_ms_(TARGET_START_MS - TARGET_MARGIN_MS), target_ms_(TARGET_START_MS) {}

void JitterEstimator::reset_timeline() {
    first_ = 0;
    count_ = 0;
    base_us_ = 0;
}

void JitterEstimator::note_output_stall(Instant from, Instant to) {
    stalls_[next_stall_] = Stall{to_us(from), to_us(to)};
    next_stall_ = (next_stall_ + 1) % stalls_.size();
}

std::int64_t JitterEstimator::stalled_us_within(std::int64_t from_us, std::int64_t to_us) const {
    std::int64_t total = 0;
    for (const Stall& s : stalls_) {
        const std::int64_t a = std::max(from_us, s.from_us);
        const std::int64_t b = std::min(to_us, s.to_us);
        if (b > a) total += b - a;
    }
    return total;
}

void JitterEstimator::note_arrival(Instant arrival, std::int64_t ts, std::uint32_t duration) {
    const std::int64_t arrival_us = to_us(arrival);
    const std::int64_t transit_us = arrival_us - ts_to_us(ts);

    if (count_ > 0 && transit_us - base_us_ > TIMELINE_JUMP_US) reset_timeline();
    // Slide the window: forget what is too old, make room, add this packet.
    while (count_ > 0 && arrival_us - window_[first_].arrival_us > TIMELINE_WINDOW_US) {
        first_ = (first_ + 1) % window_.size();
        --count_;
    }
    if (count_ == window_.size()) {
        first_ = (first_ + 1) % window_.size();
        --count_;
    }
    base_us_ = transit_us;
    for (std::size_t i = 0; i < count_; ++i) base_us_ = std::min(base_us_, window_[(first_ + i) % window_.size()].transit_us);

    const std::int64_t late_us = transit_us - base_us_;
    const std::int64_t excused_us = stalled_us_within(arrival_us - late_us, arrival_us);
    const double lateness_ms = static_cast<double>(std::max<std::int64_t>(0, late_us - excused_us)) / 1000.0;
    last_lateness_ms_ = lateness_ms;
    window_[(first_ + count_) % window_.size()] = Transit{arrival_us, transit_us, ts_to_us(duration), lateness_ms};
    ++count_;

    // The lateness to cover: the second largest of the window's late events. Packets that
    // arrive faster than they play (a backlog let go after a stall) are one event, however
    // many they are.
    double largest = 0.0, second = 0.0, event = 0.0;
    std::int64_t previous_us = 0;
    const auto close_event = [&] {
        if (event > largest) {
            second = largest;
            largest = event;
        } else if (event > second) {
            second = event;
        }
        event = 0.0;
    };
    for (std::size_t i = 0; i < count_; ++i) {
        const Transit& t = window_[(first_ + i) % window_.size()];
        if (i > 0 && t.arrival_us - previous_us >= t.duration_us / 2) close_event();
        event = std::max(event, t.lateness_ms);
        previous_us = t.arrival_us;
    }
    close_event();
    if (second > peak_ms_) {
        // Past the largest target, more lateness changes nothing but the time to come back.
        peak_ms_ = std::min(second, TARGET_MAX_MS - TARGET_MARGIN_MS);
    } else {
        const double step = std::min(1.0, static_cast<double>(duration) / 48.0 / SHRINK_TIME_CONSTANT_MS);
        peak_ms_ -= (peak_ms_ - second) * step;
    }
    target_ms_ = std::clamp(peak_ms_ + TARGET_MARGIN_MS, TARGET_MIN_MS, TARGET_MAX_MS);
}

}  // namespace varnel
