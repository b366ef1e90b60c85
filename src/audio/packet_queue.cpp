#include "audio/packet_queue.hpp"

#include <algorithm>

namespace varnel {

PlaybackQueue::PlaybackQueue(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

bool PlaybackQueue::push(std::uint16_t seq, std::uint32_t timestamp, std::uint32_t ssrc, Instant arrival,
                         std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_RTP_PAYLOAD) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::lock_guard lock(producers_);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    // The consumer frees a slot by publishing head after it has read it.
    if (tail - head_.load(std::memory_order_acquire) >= slots_.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    RtpPacket& slot = slots_[tail % slots_.size()];
    slot.seq = seq;
    slot.timestamp = timestamp;
    slot.ssrc = ssrc;
    slot.arrival = arrival;
    slot.size = static_cast<std::uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), slot.payload.begin());
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

void PlaybackQueue::publish(const PlayoutTotals& t) {
    constexpr auto r = std::memory_order_relaxed;
    totals_.decoded.store(t.decoded, r);
    totals_.concealed.store(t.concealed, r);
    totals_.recovered.store(t.recovered, r);
    totals_.accelerated.store(t.accelerated, r);
    totals_.expanded.store(t.expanded, r);
    totals_.skipped.store(t.skipped, r);
    totals_.late_packets.store(t.late_packets, r);
    totals_.duplicate_packets.store(t.duplicate_packets, r);
    totals_.restarts.store(t.restarts, r);
    totals_.underruns.store(t.underruns, r);
    totals_.target_us.store(t.target_us, r);
    totals_.delay_us.store(t.delay_us, r);
}

PlayoutTotals PlaybackQueue::totals() const {
    constexpr auto r = std::memory_order_relaxed;
    PlayoutTotals t;
    t.decoded = totals_.decoded.load(r);
    t.concealed = totals_.concealed.load(r);
    t.recovered = totals_.recovered.load(r);
    t.accelerated = totals_.accelerated.load(r);
    t.expanded = totals_.expanded.load(r);
    t.skipped = totals_.skipped.load(r);
    t.late_packets = totals_.late_packets.load(r);
    t.duplicate_packets = totals_.duplicate_packets.load(r);
    t.restarts = totals_.restarts.load(r);
    t.underruns = totals_.underruns.load(r);
    t.target_us = totals_.target_us.load(r);
    t.delay_us = totals_.delay_us.load(r);
    return t;
}

}  // namespace varnel
