// What the local offer declares about the audio it sends, added before it is applied.
//
// webrtcbin writes "a=ssrc:<ssrc> cname:<cname>" and a legacy "a=ssrc:<ssrc> msid:..."
// line named after its transceiver, but no media-level "a=msid". declare_local_stream()
// gives the audio section "a=msid:varnel-live audio" (RFC 8830) and makes the legacy line
// say the same, so stacks that route incoming RTP by SSRC or MID know the stream. It also
// reports the audio section's MID, which outgoing RTP carries when the answer accepts the
// MID header extension.
//
// webrtcbin hashes the whole PEM text of its certificate for the offer's "a=fingerprint",
// which is wrong once that text also holds the private key, as ours does;
// declare_fingerprint() writes the certificate's own fingerprint instead. Pure functions on
// the parsed SDP; any thread.
#pragma once

#include <string>
#include <string_view>

#include "peer/dtls_fingerprint.hpp"
#include "peer/gst_handle.hpp"
#include "util/result.hpp"

namespace varnel {

inline constexpr std::string_view LOCAL_STREAM_ID = "varnel-live";
inline constexpr std::string_view LOCAL_TRACK_ID = "audio";

// Declares the stream on the offer's audio section and returns that section's MID. Fails
// when the offer has no audio section, or the section has no MID or no "a=ssrc:<n> cname:"
// line (the SSRC the audio is sent with must be declared).
Result<std::string> declare_local_stream(GstSDPMessage& offer);

// Replaces the value of every "a=fingerprint" line, at session and media level, with
// `fingerprint`. Fails when the offer has none (DTLS-SRTP needs one).
Status declare_fingerprint(GstSDPMessage& offer, const DtlsFingerprint& fingerprint);

}  // namespace varnel
