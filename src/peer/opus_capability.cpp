/*
 * Describes Opus as a codec record and turns such a record into one application/x-rtp caps
 * structure for the audio transceiver. opus_codec_preferences validates the record, derives the
 * encoding name from the MIME subtype, and adds the fmtp parameters, feedback flags and two extmap
 * entries as fields. without_header_extensions works on a copy and removes those extmap fields,
 * leaving its input untouched.
 */
#include "peer/opus_capability.hpp"

#include <string>
#include <utility>

namespace varnel {

CodecCapability opus_capability() {
    return CodecCapability{
        .mime_type = "audio/opus",
        .clock_rate = 48000,
        .channels = 2,
        .sdp_fmtp_line = "minptime=10;useinbandfec=1",
        .rtcp_feedback = {},
    };
}

Result<gst::Caps> opus_codec_preferences(const CodecCapability& codec, std::uint32_t ssrc) {
    constexpr std::string_view audio_prefix = "audio/";
    // Rejects non-audio types ("video/VP8") and a bare "audio/" with no subtype.
    if (!codec.mime_type.starts_with(audio_prefix) ||
        codec.mime_type.size() == audio_prefix.size()) {
        return make_error("codec " + codec.mime_type + " is not an audio codec");
    }
    if (codec.clock_rate == 0) return make_error("codec clock rate must not be 0");

    // The encoding name is the subtype upper-cased: "audio/opus" gives "OPUS".
    gchar* upper = g_ascii_strup(codec.mime_type.c_str() + audio_prefix.size(), -1);
    std::string encoding_name(upper);
    g_free(upper);

    gst::Structure s(gst_structure_new("application/x-rtp",                        //
                                       "media", G_TYPE_STRING, "audio",            //
                                       "encoding-name", G_TYPE_STRING, encoding_name.c_str(),
                                       "payload", G_TYPE_INT, OPUS_PAYLOAD_TYPE,   //
                                       "clock-rate", G_TYPE_INT, static_cast<int>(codec.clock_rate),
                                       "ssrc", G_TYPE_UINT, ssrc,                  //
                                       nullptr));
    // A channel count of 0 leaves encoding-params out; Opus's 2 becomes the string "2".
    if (codec.channels != 0) {
        gst_structure_set(s.get(), "encoding-params", G_TYPE_STRING,
                          std::to_string(codec.channels).c_str(), nullptr);
    }

    // The fmtp line "a=1;b=2" becomes one string field per parameter; webrtcbin writes them
    // back in this order.
    std::string_view rest = codec.sdp_fmtp_line;
    while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        // "minptime=10;useinbandfec=1" yields minptime="10" and useinbandfec="1". A trailing ';'
        // leaves rest empty and ends the loop, but an empty item, as in "a=1;;b=2", fails below.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        std::size_t eq = item.find('=');
        // Fails on a missing '=', an empty key or an empty value; "k=v=w" passes, with value
        // "v=w".
        if (eq == 0 || eq == std::string_view::npos || eq + 1 == item.size()) {
            return make_error("fmtp parameter \"" + std::string(item) + "\" is not key=value");
        }
        std::string key(item.substr(0, eq));
        std::string value(item.substr(eq + 1));
        gst_structure_set(s.get(), key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }

    for (const RtcpFeedback& fb : codec.rtcp_feedback) {
        std::string field = "rtcp-fb-" + fb.type;
        // Type "nack" with parameter "pli" gives "rtcp-fb-nack-pli"; an empty parameter gives
        // "rtcp-fb-nack".
        if (!fb.parameter.empty()) field += "-" + fb.parameter;
        gst_structure_set(s.get(), field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    // Transport-wide congestion control: feedback on the codec and the sequence-number
    // extension on the section, as the stack's default interceptors would add them. The
    // MID extension: with BUNDLE an endpoint must support it (RFC 8843).
    gst_structure_set(s.get(), "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
    for (auto [id, uri] : {std::pair{TRANSPORT_CC_EXTMAP_ID, TRANSPORT_CC_URI}, std::pair{MID_EXTMAP_ID, MID_URI}}) {
        std::string field = "extmap-" + std::to_string(id);
        // Copied into a std::string because a string_view need not be null-terminated, and
        // gst_structure_set needs a C string.
        std::string value(uri);
        gst_structure_set(s.get(), field.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }

    gst::Caps caps(gst_caps_new_empty());
    // release() hands the structure to the caps, which now own it, so the handle must not free it
    // as well.
    gst_caps_append_structure(caps.get(), s.release());
    return caps;
}

gst::Caps without_header_extensions(const GstCaps* caps) {
    gst::Caps copy(gst_caps_copy(caps));
    for (guint i = 0; i < gst_caps_get_size(copy.get()); ++i) {
        gst_structure_filter_and_map_in_place(
            gst_caps_get_structure(copy.get(), i),
            [](GQuark field, GValue*, gpointer) -> gboolean {
                // Returning FALSE drops the field: each "extmap-N" field goes, and all other
                // fields stay.
                return !g_str_has_prefix(g_quark_to_string(field), "extmap-");
            },
            nullptr);
    }
    return copy;
}

}  // namespace varnel
