// Remote playback: one remote audio track into the speaker's playback ring.
//
// play_remote() runs on its own thread, one per remote track. It pulls the track's RTP
// packets from an appsink (one buffer per packet), skips empty payloads (padding), decodes
// each Opus payload with its own Decoder, publishes the level in OutLevel and appends the
// samples to the playback ring (oldest samples make room). It ends when the appsink reaches
// end-of-stream (the pipeline stopped) or `stop` is set; it checks `stop` at least every
// PLAYBACK_POLL. Its only outputs are the ring, the level cell and "varnel-live: " lines
// for decoder failures.
#pragma once

#include <atomic>
#include <chrono>

#include "audio/pipes.hpp"
#include "peer/gst_handle.hpp"

namespace varnel {

inline constexpr std::chrono::milliseconds PLAYBACK_POLL{100};

void play_remote(gst::Element appsink, Pipes pipes, const std::atomic<bool>& stop);

}  // namespace varnel
