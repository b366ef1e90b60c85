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

}  // namespace varnel
