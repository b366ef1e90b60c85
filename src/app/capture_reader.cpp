/*
 * Pops frames from the shared capture ring and infers lost audio from gaps between successive pop
 * positions. Once start_sending has run, it also sheds backlog and adds ring overflow to the shed
 * samples for take_dropped_frames.
 */
#include "app/capture_reader.hpp"

#include <algorithm>
#include <limits>

namespace varnel {

std::optional<CapturedFrame> CaptureReader::next() {
    if (ring_->available() < FRAME_SAMPLES) return std::nullopt;
    const std::uint64_t position = ring_->pop(frame_);
    const std::size_t behind = ring_->available();
    if (counting_ && behind > CAPTURE_VALVE_SAMPLES) {
        // Keeps exactly one frame queued: with eleven frames behind, ten frames are discarded and
        // counted.
        const std::size_t excess = behind - FRAME_SAMPLES;
        ring_->discard(excess);
        shed_ += excess;
    }
    std::uint64_t lost = 0;
    // The first frame after a reset has no expected position, so it reports nothing lost.
    if (expected_position_ && position > *expected_position_) lost = position - *expected_position_;
    expected_position_ = position + FRAME_SAMPLES;
    return CapturedFrame{
        frame_,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, std::numeric_limits<std::uint32_t>::max())),
        behind};
}

void CaptureReader::start_sending() {
    ring_->discard(ring_->available());
    // Read after the ring was emptied: whatever overflows from here on happened after the
    // answer (refilling the empty ring takes half a second).
    overflow_baseline_ = ring_->overflowed();
    expected_position_.reset();
    counting_ = true;
}

std::uint64_t CaptureReader::take_dropped_frames() {
    if (!counting_) return 0;
    const std::uint64_t dropped = ring_->overflowed() - overflow_baseline_ + shed_;
    // Only whole frames are reported: with 2.5 frames dropped, 2 are returned and the half frame
    // carries over.
    const std::uint64_t frames = (dropped - reported_) / FRAME_SAMPLES;
    reported_ += frames * FRAME_SAMPLES;
    return frames;
}

}  // namespace varnel
