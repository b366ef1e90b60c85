#include "audio/playout/jitter_estimator.hpp"

#include <algorithm>

namespace varnel {

namespace {
// A packet this much later than the timeline is no network delay: the sender's clock jumped
// (or it paused without its timestamps showing it). It starts a new timeline.
constexpr std::int64_t TIMELINE_JUMP_US = 1'000'000;
// How fast the covered lateness falls once the window holds less.
constexpr double PEAK_FALL_MS = 2000.0;
// How fast the lead falls when the output's blocks get shorter.
constexpr double LEAD_FALL_PER_CALL = 0.0005;
constexpr double REFILL_MS = 10.0;
}  // namespace

JitterEstimator::JitterEstimator() : lead_ms_(REFILL_MS) {}

void JitterEstimator::reset_timeline() {
    for (Bucket& b : buckets_) b = Bucket{};
    have_base_ = false;
    base_us_ = 0;
}

void JitterEstimator::note_output_stall(Instant from, Instant to) {
    stalls_[next_stall_] = Stall{to_us(from), to_us(to)};
    next_stall_ = (next_stall_ + 1) % stalls_.size();
}

void JitterEstimator::note_lead(double ms) {
    if (ms >= lead_ms_) {
        lead_ms_ = ms;
    } else {
        lead_ms_ -= (lead_ms_ - ms) * LEAD_FALL_PER_CALL;
    }
}

double JitterEstimator::target_ms() const {
    return std::clamp(peak_ms_ + lead_ms_ + TARGET_MARGIN_MS, TARGET_MIN_MS, TARGET_MAX_MS);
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

JitterEstimator::Bucket& JitterEstimator::bucket_for(std::int64_t index) {
    Bucket& b = buckets_[static_cast<std::size_t>(index) % BUCKETS];
    if (b.index != index) b = Bucket{index, 0, 0, 0, 0.0};
    return b;
}

bool JitterEstimator::fastest_within_base(std::int64_t now_index, std::int64_t& fastest) const {
    constexpr auto base_buckets = static_cast<std::int64_t>(BASE_WINDOW_MS * 1000.0) / BUCKET_US;
    bool found = false;
    for (const Bucket& b : buckets_) {
        if (b.index < 0 || b.index > now_index || b.index <= now_index - base_buckets) continue;
        if (!found || b.fastest_transit_us < fastest) fastest = b.fastest_transit_us;
        found = true;
    }
    return found;
}

void JitterEstimator::note_arrival(Instant arrival, std::int64_t ts) {
    const std::int64_t arrival_us = to_us(arrival);
    const std::int64_t transit_us = arrival_us - ts_to_us(ts);
    if (have_base_ && std::abs(transit_us - base_us_) > TIMELINE_JUMP_US) reset_timeline();

    const std::int64_t index = arrival_us / BUCKET_US;
    Bucket& bucket = bucket_for(index);
    const bool fresh = bucket.packets++ == 0;
    bucket.fastest_transit_us = fresh ? transit_us : std::min(bucket.fastest_transit_us, transit_us);

    const bool had_base = have_base_;
    const std::int64_t old_base_us = base_us_;
    std::int64_t base = transit_us;
    fastest_within_base(index, base);
    base_us_ = base;
    have_base_ = true;

    const std::int64_t late_us = std::max<std::int64_t>(0, transit_us - base_us_);
    const std::int64_t excused_us = stalled_us_within(arrival_us - late_us, arrival_us);
    const double lateness_ms = static_cast<double>(std::max<std::int64_t>(0, late_us - excused_us)) / 1000.0;
    last_lateness_ms_ = lateness_ms;
    bucket.latest_transit_us = fresh ? transit_us - excused_us : std::max(bucket.latest_transit_us, transit_us - excused_us);
    bucket.lateness_ms = std::max(bucket.lateness_ms, lateness_ms);

    // The path got slower: lateness that was that step alone goes with it.
    if (had_base && base_us_ > old_base_us) {
        peak_ms_ = std::max(0.0, peak_ms_ - static_cast<double>(base_us_ - old_base_us) / 1000.0);
    }
    // Each bucket's lateness against today's timeline, never more than it was seen with.
    double seen_ms = 0.0;
    for (const Bucket& b : buckets_) {
        if (b.index < 0 || b.index > index || b.index <= index - static_cast<std::int64_t>(BUCKETS)) continue;
        const double now_ms = static_cast<double>(b.latest_transit_us - base_us_) / 1000.0;
        seen_ms = std::max(seen_ms, std::min(b.lateness_ms, now_ms));
    }
    if (seen_ms >= peak_ms_) {
        peak_ms_ = seen_ms;
    } else if (last_arrival_us_ < arrival_us) {
        const double elapsed_ms = static_cast<double>(arrival_us - last_arrival_us_) / 1000.0;
        peak_ms_ -= (peak_ms_ - seen_ms) * std::min(1.0, elapsed_ms / PEAK_FALL_MS);
    }
    // Past the largest target, more lateness changes nothing but the time to come back.
    peak_ms_ = std::min(peak_ms_, TARGET_MAX_MS);
    last_arrival_us_ = std::max(last_arrival_us_, arrival_us);
}

}  // namespace varnel
