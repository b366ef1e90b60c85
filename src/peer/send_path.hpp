// SendPath: the microphone's Opus packets from the caller's thread to webrtcbin, with no thread
// hand-off of our own.
//
// It owns the Opus payloader (rtpopuspay, payload type 111, the SSRC the offer declares) in
// the peer's pipeline, linked to webrtcbin's audio sink pad, and a source pad of its own that
// feeds the payloader. send() runs on the caller's thread (the session loop) and pushes each
// packet down from there: payloading, the RTP session, SRTP and the ICE socket all run in
// that call, so a packet is on the wire when it returns. Nothing else queues it.
//
// Timing (outgoing_timestamper.hpp): the first packet is anchored at the pipeline's running
// time, every later one is placed by the samples it follows; a packet after lost audio is
// marked DISCONT and its timestamp skips the loss.
//
// The stream's events (stream start, caps, segment) go out with the first packet, so no caps
// reach webrtcbin before the offer is made (it would add fmtp parameters of its own). Until
// webrtcbin has linked the pad to its RTP session, which it does once the answer lets us send,
// a packet is accepted and dropped: pushed earlier it would wait in webrtcbin's pad block and
// hold the caller there. Caller's thread only, except stop(), which the peer's shutdown calls
// while the caller is not sending.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "peer/gst_handle.hpp"
#include "peer/outgoing_timestamper.hpp"
#include "peer/sdp_answer.hpp"
#include "util/result.hpp"

namespace varnel {

class SendPath {
public:
    // The payloader in `pipeline`, linked to `webrtc_sink`, fed by a pad of our own. Before
    // the pipeline starts.
    static Result<SendPath> create(GstElement* pipeline, GstPad* webrtc_sink, std::uint32_t ssrc);

    SendPath(SendPath&&) = default;
    SendPath& operator=(SendPath&&) = default;
    ~SendPath() { stop(); }

    // One 20 ms Opus packet, `lost_samples` (48 kHz) after the previous one's end. A failed
    // push (the stream not negotiated, say) fails once; the same failure again, packet after
    // packet, is not reported again until a packet has gone out.
    Status send(std::span<const std::uint8_t> packet, std::uint64_t lost_samples);

    // Outgoing RTP carries exactly these header extensions, with their ids: the MID (`mid`,
    // the audio section's) and transport-wide sequence numbers, where accepted.
    void use_extensions(const std::vector<HeaderExtension>& accepted, const std::string& mid);

    // Sending ends; a push in progress returns first.
    void stop();

private:
    SendPath() = default;
    bool linked_to_session();

    GstElement* pipeline_ = nullptr;  // owns the payloader
    gst::Element payloader_;
    gst::Pad source_;       // ours, feeding the payloader
    gst::Pad webrtc_sink_;  // webrtcbin's audio sink pad (a ghost pad)
    bool events_sent_ = false;
    bool linked_ = false;
    GstFlowReturn last_flow_ = GST_FLOW_OK;
    OutgoingTimestamper timestamper_;
};

}  // namespace varnel
