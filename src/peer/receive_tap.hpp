// ReceiveTap: the remote's audio packets, taken where they enter webrtcbin's jitter buffer and
// handed straight to the speaker's playback queue.
//
// Each packet reaches the tap decrypted (SRTP) and counted by the RTP session, so our RTCP
// receiver reports include it, and before the jitter buffer, which would drop a packet that
// arrives after a later one as too late. The speaker's playout buffer orders, decodes and
// conceals; it gets every packet, in the order it arrived, stamped with the moment it came
// through here. Padding (an empty payload) and payload types other than Opus are skipped; a
// payload that cannot be Opus is reported ("varnel-live: opus decode failed (-4) (frame
// 960)") and skipped. The jitter buffer itself gets nothing, so neither it nor anything after
// it has work to do.
//
// hook() attaches the tap to each RTP jitter buffer webrtcbin makes (one per remote stream),
// from whichever thread adds it; take() runs on the streaming thread that carries the RTP
// session's packets. push() into the queue never blocks its reader (the output callback).
#pragma once

#include <atomic>
#include <memory>

#include "audio/packet_queue.hpp"
#include "peer/gst_handle.hpp"

namespace varnel {

class ReceiveTap {
public:
    explicit ReceiveTap(std::shared_ptr<PlaybackQueue> queue) : queue_(std::move(queue)) {}

    // Takes the packets arriving at `element`'s sink pad when it is an RTP jitter buffer.
    static void hook(const std::shared_ptr<ReceiveTap>& tap, GstElement* element);
    // Takes the packets (buffers and buffer lists of RTP) arriving at `pad`; none pass on.
    static void attach(const std::shared_ptr<ReceiveTap>& tap, GstPad* pad);

    // One RTP packet that came through at `arrival`.
    void take(GstBuffer* packet, Instant arrival);

    // Whether any packet of audio has been queued.
    bool received() const { return received_.load(std::memory_order_relaxed); }

private:
    const std::shared_ptr<PlaybackQueue> queue_;
    std::atomic<bool> received_{false};
};

}  // namespace varnel
