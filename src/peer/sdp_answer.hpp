// Reading the remote's SDP answer before anything of it is applied.
//
// GStreamer's SDP parser accepts almost any text, so parse_sdp_answer() first checks the
// text's syntax (RFC 8866 line structure, v= o= s= t= before the media, at least one
// well-formed m= line) and only then parses it. answer_fingerprints() lists, per media
// section, the DTLS fingerprints that apply to it. Pure functions; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "peer/dtls_fingerprint.hpp"
#include "peer/gst_handle.hpp"
#include "util/result.hpp"

namespace varnel {

Result<gst::SdpMessage> parse_sdp_answer(std::string_view text);

// For each media section that is not rejected (port 0), the usable fingerprints that
// apply to it: its own "a=fingerprint" lines, else the session-level ones. A section with
// none gives an empty list.
std::vector<std::vector<DtlsFingerprint>> answer_fingerprints(const GstSDPMessage& sdp);

}  // namespace varnel
