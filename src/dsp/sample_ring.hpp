// SampleRing: a bounded FIFO of 16-bit samples that counts what it had to discard.
// Not synchronised by itself: every ring lives behind its own mutex (audio/pipes.hpp).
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

private:
    // Implementation-defined storage; see sample_ring.cpp.
    std::vector<std::int16_t> storage_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t capacity_;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_reported_ = 0;
};

}  // namespace varnel
