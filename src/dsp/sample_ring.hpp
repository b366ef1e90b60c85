// SampleRing: a bounded FIFO of 16-bit samples that counts what it had to discard.
// Samples flow in through the two push operations and out through pop_frame / pop_up_to.
// Not synchronised by itself: the playback ring lives behind its own mutex (audio/pipes.hpp),
// and is touched by one device callback thread and one task, one operation at a time. (The
// capture ring is a lock-free ring of its own, audio/capture_ring.hpp.)
//
// Storage is a circular buffer that starts empty and grows geometrically up to the capacity;
// discarding from the front only advances the head. Once grown to its working size it never
// reallocates (storage_growths() stops counting up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varnel {

class SampleRing {
public:
    explicit SampleRing(std::size_t capacity);

    // Keeps the newest audio: the oldest buffered samples make room (counted in dropped);
    // input beyond the capacity is skipped from its front without being counted.
    void push_drop_oldest(std::span<const std::int16_t> samples);
    // Keeps the oldest audio: input that does not fit is discarded and counted.
    void push_drop_newest(std::span<const std::int16_t> samples);
    // Exactly n samples, or nothing (the ring is then unchanged).
    std::optional<std::vector<std::int16_t>> pop_frame(std::size_t n);
    // The min(buffered, n) oldest samples.
    std::vector<std::int16_t> pop_up_to(std::size_t n);
    // Whole frames dropped since the last call; the remainder carries over.
    std::uint64_t take_dropped_frames(std::size_t frame_len);

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t dropped_reported() const { return dropped_reported_; }

    // Slots currently allocated, and how many times the storage has grown (for tests/bench).
    std::size_t storage_slots() const { return storage_.size(); }
    std::uint64_t storage_growths() const { return storage_growths_; }

private:
    void discard_front(std::size_t k);
    void append(std::span<const std::int16_t> samples);
    void copy_out(std::size_t k, std::int16_t* dst) const;
    void reserve_slots(std::size_t needed);

    // Circular buffer: count_ samples starting at head_, wrapping at storage_.size().
    std::vector<std::int16_t> storage_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t capacity_;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_reported_ = 0;
    std::uint64_t storage_growths_ = 0;
};

}  // namespace varnel
