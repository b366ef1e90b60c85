// PlaybackQueue: received RTP packets on their way from the network thread to the speaker.
//
// In: push() from the remote-playback thread(s), one call per packet with a non-empty payload.
// Out: drain() from the output callback, which hands each packet to its playout buffer.
// The slots are allocated once, in the constructor; a full queue refuses the newest packet
// and counts it. The consumer side is lock-free (a single-consumer ring of atomic indices, as
// in cubeb's ring buffer), so the output callback never waits. Producers take a mutex among
// themselves only, which lets more than one remote track feed the same speaker.
//
// The output callback also reports back through it: decode failures and the playout's
// running totals (PlayoutTotals), written with relaxed atomics by the callback and read by
// the network thread for its diagnostics.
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

// The playout buffer's running totals, in 48 kHz samples unless named otherwise.
struct PlayoutTotals {
    std::uint64_t decoded = 0;      // audio decoded from packets
    std::uint64_t concealed = 0;    // packet loss concealment played
    std::uint64_t recovered = 0;    // lost audio rebuilt from the next packet's in-band FEC
    std::uint64_t accelerated = 0;  // taken out to bring the delay down
    std::uint64_t expanded = 0;     // added to bring the delay up
    std::uint64_t skipped = 0;      // not played at all: skipped ahead or lost past its time
    std::uint64_t late_packets = 0;       // arrived after their audio was due; dropped
    std::uint64_t duplicate_packets = 0;  // already held; dropped
    std::uint64_t restarts = 0;           // new sender (SSRC) or a jump in its numbering
    std::uint64_t underruns = 0;          // times the next packet was not there in time
    std::uint64_t comfort_noise = 0;      // played for a sender's DTX pause: comfort noise or silence
    // Not totals: the target delay and the delay (expected arrival to playout) last seen.
    std::int64_t target_us = 0;
    std::int64_t delay_us = 0;
};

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

    // Reports from the output callback.
    void note_decode_failure(int code) {
        last_decode_error_.store(code, std::memory_order_relaxed);
        decode_failures_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t decode_failures() const { return decode_failures_.load(std::memory_order_relaxed); }
    int last_decode_error() const { return last_decode_error_.load(std::memory_order_relaxed); }
    void publish(const PlayoutTotals& totals);
    PlayoutTotals totals() const;

private:
    std::vector<RtpPacket> slots_;
    std::atomic<std::uint64_t> head_{0};  // next slot to read; written by the consumer
    std::atomic<std::uint64_t> tail_{0};  // next slot to write; written by producers
    std::mutex producers_;
    std::atomic<std::uint64_t> dropped_{0};

    std::atomic<std::uint64_t> decode_failures_{0};
    std::atomic<int> last_decode_error_{0};
    struct AtomicTotals {
        std::atomic<std::uint64_t> decoded{0}, concealed{0}, recovered{0}, accelerated{0}, expanded{0},
            skipped{0}, late_packets{0}, duplicate_packets{0}, restarts{0}, underruns{0}, comfort_noise{0};
        std::atomic<std::int64_t> target_us{0}, delay_us{0};
    } totals_;
    template <class F>
    static void for_each_total(F&& f);
};

}  // namespace varnel
