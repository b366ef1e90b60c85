// Remote playback: one remote audio track into the speaker's playback queue.
//
// play_remote() runs on its own thread, one per remote track. It pulls the track's RTP
// packets from an appsink (one buffer per packet), skips empty payloads (padding), checks
// that each payload can be Opus, stamps it with the moment it arrived and queues it
// (sequence number, timestamp, SSRC, payload) for the output callback, whose playout buffer
// decodes, orders and conceals. It ends when the appsink reaches end-of-stream (the pipeline
// stopped) or `stop` is set; it checks `stop` at least every PLAYBACK_POLL.
//
// Its outputs are the queue and "varnel-live: " lines: one per payload that is not Opus, or
// that the decoder refused ("opus decode failed (-4) (frame 960)"), and at its end one summary
// of what the speaker played and concealed ("varnel-live: speaker: ...").
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "audio/pipes.hpp"
#include "peer/gst_handle.hpp"

namespace varnel {

inline constexpr std::chrono::milliseconds PLAYBACK_POLL{100};

void play_remote(gst::Element appsink, Pipes pipes, const std::atomic<bool>& stop);

// "speaker: 12.3 s decoded, 40 ms concealed, 20 ms rebuilt from FEC, ...", for the summary.
std::string playout_summary(const PlayoutTotals& totals);

}  // namespace varnel
