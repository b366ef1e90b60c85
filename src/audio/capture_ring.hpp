// CaptureRing: the microphone's 48 kHz mono 16-bit audio on its way from the input callback
// to the session loop.
//
// One producer (the input callback, on the audio layer's thread) pushes; one consumer (the
// session loop) pops and discards. There is no lock: the two sides meet only through atomic
// counters, and all storage is allocated by the constructor, so push never allocates, never
// blocks and never waits for the loop.
//
// What does not fit is lost and counted (overflowed). The ring also remembers where in the
// stream each such gap lies, so every sample keeps its position on the microphone's clock:
// the number of samples captured before it, lost ones included. The consumer reads that
// position with each pop, and the RTP timestamps of what it sends follow it.
//
// A listener (the loop's Waker) is told when a push completes a whole frame for the consumer;
// the notification never waits (Waker::try_notify), so a missed one costs the loop a wait
// until its next tick, never audio.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/channel.hpp"

namespace varnel {

class CaptureRing {
public:
    explicit CaptureRing(std::size_t capacity);
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    // Set up, before the producer starts: notify `waker` whenever a push makes at least
    // `threshold` samples available where there were fewer.
    void set_listener(std::shared_ptr<Waker> waker, std::size_t threshold);

    // Producer. Appends what fits; the rest is lost and counted in overflowed().
    void push(std::span<const std::int16_t> samples) noexcept;
    // Producer. Appends silence up to the next whole `frame` of what is queued (the consumer
    // takes whole frames), so that what is pushed next starts a frame.
    void complete_frame(std::size_t frame) noexcept;

    // Consumer. Samples queued now.
    std::size_t available() const noexcept;
    // Moves the out.size() oldest samples (at most available()) into out and returns the
    // position of the first of them.
    std::uint64_t pop(std::span<std::int16_t> out) noexcept;
    // Removes the n oldest samples (at most available()) without reading them.
    void discard(std::size_t n) noexcept;

    // Any thread. Samples lost because the ring was full, since it was created.
    std::uint64_t overflowed() const noexcept { return overflowed_.load(std::memory_order_acquire); }
    // Any thread. Samples the producer pushed since the ring was created, lost ones included:
    // it moves whenever the microphone delivers.
    std::uint64_t produced() const noexcept {
        return write_.load(std::memory_order_acquire) + overflowed_.load(std::memory_order_acquire);
    }
    std::size_t capacity() const noexcept { return storage_.size(); }

private:
    // Where audio was lost: `lost` samples are missing right before the sample written at
    // ring index `index`.
    struct Gap {
        std::uint64_t index = 0;
        std::uint64_t lost = 0;
    };
    // Gaps waiting for the consumer to read past them. A new gap needs the consumer to have
    // made room since the last one, so a handful of slots is plenty; should they all be
    // taken, the loss is recorded at a later write (its total stays exact).
    static constexpr std::size_t GAP_SLOTS = 8;

    void copy_in(std::uint64_t index, std::span<const std::int16_t> samples) noexcept;
    // Applies the gaps that lie at or before ring index `index` to lost_before_read_.
    void pass_gaps(std::uint64_t index) noexcept;

    std::vector<std::int16_t> storage_;
    // Ring indices count every sample ever written (write_) and removed (read_); a sample's
    // slot is its index modulo the capacity.
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> overflowed_{0};

    std::array<Gap, GAP_SLOTS> gaps_{};
    std::atomic<std::uint64_t> gaps_written_{0};
    std::atomic<std::uint64_t> gaps_read_{0};

    // Producer only.
    std::uint64_t unrecorded_lost_ = 0;
    // Consumer only: lost samples before the read index.
    std::uint64_t lost_before_read_ = 0;

    // Fixed before the producer starts.
    std::shared_ptr<Waker> listener_;
    std::size_t threshold_ = 0;
};

}  // namespace varnel
