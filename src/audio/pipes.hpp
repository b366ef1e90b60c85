// What the device threads, the peer's receive path and the session loop share.
//
// Pipes bundles four shared objects: the capture ring (microphone -> encoder, filled by the
// input callback, drained by the loop frame by frame as they complete; capture_ring.hpp), the
// playback queue (received RTP packets -> speaker, filled by the peer's receive path, drained
// by the output callback, whose playout buffer decodes them), OutLevel (the level of what the
// output callback last played, read by the loop) and the playout report (what the playout
// buffer did, published by the output callback, written down by the peer;
// playout_report.hpp). Copying a Pipes shares the same four objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/capture_ring.hpp"
#include "audio/packet_queue.hpp"
#include "audio/playout_report.hpp"

namespace varnel {

inline constexpr std::size_t CAPTURE_RING_SAMPLES = 24000;   // 500 ms, 48 KB
inline constexpr std::uint64_t OUT_LEVEL_FRESH_MS = 60;

// Level of what the speaker last played, with a 60 ms freshness limit: the output callback
// sets it for every buffer of remote audio (or its concealment) it plays, so it goes stale
// once the remote has gone quiet. Two independent lock-free atomics.
class OutLevel {
public:
    void set(float level);
    // The level set at most 60 ms ago, else 0.0 (also before any set).
    float get() const;

    // set()/get() at an explicit now_ms value; the seam tests use to control time.
    void set_at(float level, std::uint64_t now);
    float get_at(std::uint64_t now) const;

    std::uint64_t stamp_ms() const { return stamp_ms_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> stamp_ms_{0};
    std::atomic<std::uint32_t> level_bits_{0};
};

struct Pipes {
    std::shared_ptr<CaptureRing> capture;
    std::shared_ptr<PlaybackQueue> playback;
    std::shared_ptr<OutLevel> out_level;
    std::shared_ptr<PlayoutReport> playout_report;

    static Pipes create();
};

}  // namespace varnel
