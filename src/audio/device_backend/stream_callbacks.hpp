// The data callbacks of the device streams: device blocks <-> the 48 kHz mono 16-bit rings.
//
// CaptureCallback<S> runs on the port's input thread. In: one interleaved block of device
// samples of type S at the device's rate and channel count. Out: the block down-mixed to mono,
// resampled to 48 kHz, converted to 16-bit and pushed to the capture ring (capture_ring.hpp:
// no lock; what does not fit is lost and counted there). It never allocates: its working
// vectors are sized when it is created for a piece of CAPTURE_PIECE_FRAMES device frames, and
// a larger block is converted and pushed piece by piece (the resampler carries its phase, so
// the split changes nothing). Before its first block it completes the frame a previous stream
// left unfinished in the ring with silence: the new stream's audio starts a frame of its own,
// instead of finishing another device's, and frames keep starting where the sound server's
// fragments do.
//
// PlaybackCallback<S> runs on the port's output thread. In: one interleaved device buffer to
// fill, and the RTP packets the network thread queued since the last call (PlaybackQueue,
// taken without a lock). It owns the PlayoutBuffer, which orders, decodes, conceals and
// time-stretches them; it pulls 48 kHz mono audio from it in refills of 480 samples (10 ms),
// each with the time it will be heard (the call's time plus what is pending before it: a
// device that asks for 512 or 1024 frames at once gives the buffer the same delay as one that
// asks every 10 ms, and tells it how far ahead it decides), resamples each refill to the device
// rate into a pending FIFO and writes the oldest pending sample to every channel of each
// frame. The playout buffer always fills a refill completely (audio, concealment, comfort
// noise or, with nothing to play, silence), so no zeros land in the middle of audio. The
// level of what it writes goes to OutLevel whenever that is the remote's voice or its
// concealment (not comfort noise, not silence), and the playout's totals and decode failures
// to the PlayoutReport after every call.
//
// Each callback owns its state (working vectors reused from block to block, its resampler).
// The capture side takes no lock: it pushes to the lock-free capture ring. The playback side
// takes no lock either and, once its storage has grown to the device's block size (reserved
// up front for blocks up to PENDING_RESERVE_MS), allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture_ring.hpp"
#include "audio/pipes.hpp"
#include "audio/playout/playout_buffer.hpp"
#include "dsp/linear_resampler.hpp"
#include "util/result.hpp"

namespace varnel {

// One output refill: 10 ms of 48 kHz audio pulled from the playout buffer at a time.
inline constexpr std::size_t REFILL_SAMPLES = 480;
// Device blocks up to this long never make the output callback grow its storage.
inline constexpr std::size_t PENDING_RESERVE_MS = 500;
// The most device frames the input callback converts at once; larger blocks go in pieces.
inline constexpr std::size_t CAPTURE_PIECE_FRAMES = 1024;

// Device sample -> working float: s / 32768 (I16), unchanged (F32).
inline float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float to_float(float s) { return s; }

// Working float -> device sample. I16: x * 32768 truncated toward zero and saturated (NaN -> 0);
// F32: unchanged, not clamped. to_device<S>(0.0f) is S's silence.
template <class S>
S to_device(float x);
template <>
std::int16_t to_device<std::int16_t>(float x);
template <>
inline float to_device<float>(float x) { return x; }

// Working float -> capture ring: clamped to [-1, 1], x * 32767 truncated toward zero, NaN -> 0.
std::int16_t to_capture(float x);

template <class S>
class CaptureCallback {
public:
    // Fails for a zero rate or channel count.
    static Result<CaptureCallback> create(std::uint32_t device_rate, std::uint16_t channels,
                                          std::shared_ptr<CaptureRing> ring);

    // A copy gets working vectors of its own, sized like the original's.
    CaptureCallback(const CaptureCallback& other)
        : CaptureCallback(other.channels_, other.resampler_, other.ring_) {
        started_ = other.started_;
    }
    CaptureCallback(CaptureCallback&&) noexcept = default;
    CaptureCallback& operator=(const CaptureCallback&) = delete;
    CaptureCallback& operator=(CaptureCallback&&) = delete;

    void operator()(std::span<const S> block) noexcept;

private:
    CaptureCallback(std::size_t channels, LinearResampler resampler, std::shared_ptr<CaptureRing> ring);

    // Converts and pushes one piece of at most CAPTURE_PIECE_FRAMES frames.
    void convert_piece(std::span<const S> piece) noexcept;

    std::size_t channels_;
    LinearResampler resampler_;  // device rate -> 48 kHz
    std::shared_ptr<CaptureRing> ring_;
    bool started_ = false;
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::vector<std::int16_t> samples_;
};

template <class S>
class PlaybackCallback {
public:
    using Clock = Instant (*)();

    // Fails for a zero rate or channel count, or when the Opus decoder cannot be made. Without
    // a report the callback keeps one of its own that nobody reads.
    static Result<PlaybackCallback> create(std::uint32_t device_rate, std::uint16_t channels,
                                           std::shared_ptr<PlaybackQueue> queue,
                                           std::shared_ptr<OutLevel> level,
                                           Clock clock = &PlayoutClock::now,
                                           std::shared_ptr<PlayoutReport> report = nullptr);

    void operator()(std::span<S> buffer);

    // Mono samples at the device rate converted but not yet played.
    std::size_t pending() const { return pending_.size() - pending_head_; }
    const PlayoutBuffer& playout() const { return playout_; }

private:
    PlaybackCallback(std::uint32_t rate, std::size_t channels, LinearResampler resampler,
                     std::shared_ptr<PlaybackQueue> queue, std::shared_ptr<OutLevel> level,
                     std::shared_ptr<PlayoutReport> report, Clock clock,
                     PlayoutBuffer playout);

    // True when the refill held the remote's audio (or its concealment).
    bool refill(Instant now);
    void report(Instant now);

    std::uint32_t rate_;
    std::size_t channels_;
    LinearResampler resampler_;  // 48 kHz -> device rate
    std::shared_ptr<PlaybackQueue> queue_;
    std::shared_ptr<OutLevel> level_;
    std::shared_ptr<PlayoutReport> report_;
    Clock clock_;
    PlayoutBuffer playout_;
    std::vector<float> pending_;    // FIFO: [pending_head_, size) is still to be played
    std::size_t pending_head_ = 0;
    bool pending_audible_ = false;  // the last refill in pending_ was the remote's audio
    std::vector<std::int16_t> pulled_;  // one refill from the playout buffer, 480 samples
    std::vector<float> refill_;         // the same as floats
    std::vector<float> resampled_;      // one refill at the device rate
    std::uint64_t reported_failures_ = 0;
};

extern template class CaptureCallback<std::int16_t>;
extern template class CaptureCallback<float>;
extern template class PlaybackCallback<std::int16_t>;
extern template class PlaybackCallback<float>;

}  // namespace varnel
