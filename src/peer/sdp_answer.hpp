// Reading the remote's SDP answer before anything of it is applied.
//
// GStreamer's SDP parser accepts almost any text, so parse_sdp_answer() first checks the
// text's syntax (RFC 8866 line structure, v= o= s= t= before the media, at least one
// well-formed m= line) and only then parses it. answer_fingerprints() lists, per media
// section, the DTLS fingerprints that apply to it; accepted_send_extensions() the RTP header
// extensions the answer lets us send on its audio; answer_opus_terms() what it asks of the
// Opus stream we send. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codec/opus_send_terms.hpp"
#include "peer/dtls_fingerprint.hpp"
#include "peer/gst_handle.hpp"
#include "util/result.hpp"

namespace varnel {

Result<gst::SdpMessage> parse_sdp_answer(std::string_view text);

// For each media section that is not rejected (port 0), the usable fingerprints that
// apply to it: its own "a=fingerprint" lines, else the session-level ones. A section with
// none gives an empty list.
std::vector<std::vector<DtlsFingerprint>> answer_fingerprints(const GstSDPMessage& sdp);

struct HeaderExtension {
    int id = 0;
    std::string uri;
    bool operator==(const HeaderExtension&) const = default;
};

// The RTP header extensions (RFC 8285) we may send on the answer's audio section: its
// "a=extmap" lines whose direction lets the answerer receive (none given, sendrecv or
// recvonly) and whose id fits the one-byte header form (1-14), in the answer's order; of an
// id or URI given twice only the first. An audio section that is missing or rejected
// (port 0) accepts none.
std::vector<HeaderExtension> accepted_send_extensions(const GstSDPMessage& sdp);

// The terms of the answer's audio section for the payload type we send Opus with (111):
// the parameters of its "a=fmtp:111" line (RFC 7587, 6.1; names in any case, spaces after
// the semicolons allowed), each kept only with a value the RFC allows. No terms (the
// defaults) when the section is missing or rejected, has no such line, or maps 111 to another
// codec.
OpusSendTerms answer_opus_terms(const GstSDPMessage& sdp);

// Whether the answerer is an ICE-lite agent ("a=ice-lite", a session-level attribute in
// RFC 8839; a media-level one counts too): it answers our checks and sends none of its own.
bool answer_is_ice_lite(const GstSDPMessage& sdp);

// The terms of one fmtp parameter list ("minptime=10;useinbandfec=1").
OpusSendTerms parse_opus_fmtp(std::string_view parameters);

}  // namespace varnel
