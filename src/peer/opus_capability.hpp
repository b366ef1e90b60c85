// The one codec the peer connection can negotiate, and how it becomes the stack's
// codec preferences.
//
// opus_capability() describes Opus in the members of an RTCRtpCodecCapability record.
// opus_codec_preferences() turns such a record into the caps set on the audio
// transceiver: payload type 111 sent with a given SSRC, plus the transport-wide
// congestion-control feedback and the header extensions we can send (transport-wide
// sequence numbers and the MID), so the audio section of every offer lists exactly that one
// codec and declares the SSRC. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "peer/gst_handle.hpp"
#include "util/result.hpp"

namespace varnel {

inline constexpr int OPUS_PAYLOAD_TYPE = 111;
inline constexpr int TRANSPORT_CC_EXTMAP_ID = 1;
inline constexpr std::string_view TRANSPORT_CC_URI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr int MID_EXTMAP_ID = 2;
inline constexpr std::string_view MID_URI = "urn:ietf:params:rtp-hdrext:sdes:mid";

struct RtcpFeedback {
    std::string type;
    std::string parameter;
    bool operator==(const RtcpFeedback&) const = default;
};

struct CodecCapability {
    std::string mime_type;
    std::uint32_t clock_rate = 0;
    std::uint16_t channels = 0;
    std::string sdp_fmtp_line;
    std::vector<RtcpFeedback> rtcp_feedback;
    bool operator==(const CodecCapability&) const = default;
};

// "audio/opus", 48000 Hz, 2 channels (the RTP description of Opus; the audio itself is
// mono), fmtp "minptime=10;useinbandfec=1", no feedback of its own.
CodecCapability opus_capability();

// The transceiver's codec preferences for `codec` as payload type 111 sent with `ssrc`,
// with "transport-cc" feedback and the two header extensions. Fails on a record that is
// not an audio codec or whose fmtp line is not a list of key=value pairs.
Result<gst::Caps> opus_codec_preferences(const CodecCapability& codec, std::uint32_t ssrc);

// A copy of codec preferences without their header extensions: once the offer is made,
// the extensions that go on the wire are the ones the answer accepts, not the offered ones.
gst::Caps without_header_extensions(const GstCaps* caps);

}  // namespace varnel
