// PlaybackQueue: received RTP packets on their way from the network to the speaker.
//
// In: push() from the network side (the peer's receive path, on the streaming thread that
// carries the remote's RTP), one call per packet with a non-empty payload.
// Out: drain() from the output callback, which hands each packet to its playout buffer.
// The slots are allocated once, in the constructor; a full queue refuses the newest packet
// and counts it. The consumer side is lock-free (a single-consumer ring of atomic indices, as
// in cubeb's ring buffer), so the output callback never waits. Producers take a mutex among
// themselves only, which lets more than one remote track feed the same speaker.
//
// It carries packets forward only: what the playout made of them goes back on a channel of
// its own (playout_report.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio/rtp_packet.hpp"

namespace varnel {

// About 1.3 s of 20 ms packets: room for a long stall of the output side.
inline constexpr std::size_t PLAYBACK_QUEUE_PACKETS = 64;

class PlaybackQueue {
public:
    explicit PlaybackQueue(std::size_t capacity = PLAYBACK_QUEUE_PACKETS);
    PlaybackQueue(const PlaybackQueue&) = delete;
    PlaybackQueue& operator=(const PlaybackQueue&) = delete;

    // Network side. False when the queue is full or the payload does not fit a slot; the
    // packet is then dropped and counted.
    bool push(std::uint16_t seq, std::uint32_t timestamp, std::uint32_t ssrc, Instant arrival,
              std::span<const std::uint8_t> payload);

    // Output-callback side: calls f(const RtpPacket&) for each queued packet, oldest first,
    // and frees its slot. Returns how many there were. Lock-free; allocates nothing.
    template <class F>
    std::size_t drain(F&& f) {
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::uint64_t first = head;
        for (; head != tail; ++head) {
            f(static_cast<const RtpPacket&>(slots_[head % slots_.size()]));
            head_.store(head + 1, std::memory_order_release);
        }
        return static_cast<std::size_t>(head - first);
    }

    std::size_t capacity() const { return slots_.size(); }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    std::vector<RtpPacket> slots_;
    std::atomic<std::uint64_t> head_{0};  // next slot to read; written by the consumer
    std::atomic<std::uint64_t> tail_{0};  // next slot to write; written by producers
    std::mutex producers_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace varnel
