// CaptureReader: the session loop's side of the capture ring. It hands out every whole
// 20 ms frame the microphone has completed, oldest first, each exactly once, and keeps the
// books on audio that never reaches the service.
//
// In: the capture ring (filled by the input callback). Out: frames with the audio lost right
// before each (ring overflow, the valve), and the whole frames dropped since the last report.
// Runs on the loop's thread only.
//
// Until start_sending() (the answer is applied) nothing is counted: the service could not have
// heard that audio anyway. start_sending() throws away what is queued and starts from the live
// microphone. From then on a high-water valve bounds the delay: when more than
// CAPTURE_VALVE_SAMPLES (200 ms) are queued behind the frame being handed out, the oldest are
// discarded down to one frame and counted as dropped. A loop that keeps up never opens it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/capture_ring.hpp"
#include "dsp/frame.hpp"

namespace varnel {

inline constexpr std::size_t CAPTURE_VALVE_SAMPLES = 10 * FRAME_SAMPLES;

struct CapturedFrame {
    std::span<const std::int16_t> samples;  // FRAME_SAMPLES; valid until the next call
    std::uint32_t lost_before = 0;          // samples lost between the previous frame and this one
    std::size_t queued_behind = 0;          // samples captured after it that were queued when it was taken
};

class CaptureReader {
public:
    explicit CaptureReader(std::shared_ptr<CaptureRing> ring) : ring_(std::move(ring)) {}

    // The oldest whole frame, or nothing when less than a frame is queued.
    std::optional<CapturedFrame> next();
    // Discards what is queued and everything lost so far, uncounted; counting starts.
    void start_sending();
    // Whole frames dropped since the last call; the remainder carries over. Always 0 before
    // start_sending().
    std::uint64_t take_dropped_frames();

private:
    std::shared_ptr<CaptureRing> ring_;
    std::array<std::int16_t, FRAME_SAMPLES> frame_{};
    std::optional<std::uint64_t> expected_position_;  // where the next frame should start
    bool counting_ = false;
    std::uint64_t overflow_baseline_ = 0;  // ring overflow that happened before counting began
    std::uint64_t shed_ = 0;               // samples the valve discarded
    std::uint64_t reported_ = 0;           // samples already reported as whole frames
};

}  // namespace varnel
