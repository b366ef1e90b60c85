/*
 * Edits the local offer in place before it is applied. declare_local_stream adds a media-level
 * msid to the first audio section and rewrites that section's "a=ssrc ... msid:" lines to match.
 * declare_fingerprint overwrites the value of every fingerprint line. split_ssrc splits an
 * "a=ssrc" value into its SSRC digits and attribute name. Each function returns an error when the
 * offer lacks what it needs.
 */
#include "peer/sdp_offer.hpp"

#include <optional>

namespace varnel {
namespace {

// "<ssrc> <attribute>:<value>" of an "a=ssrc" line: the ssrc and the attribute name.
struct SsrcAttribute {
    std::string_view ssrc;
    std::string_view name;
};

// "1234 cname:abc" gives ssrc "1234" and name "cname". A value with no space, a leading space or a
// non-digit SSRC gives nothing. Without ':' the whole rest is the name.
std::optional<SsrcAttribute> split_ssrc(std::string_view value) {
    std::size_t space = value.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    std::string_view ssrc = value.substr(0, space);
    for (char c : ssrc) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::string_view rest = value.substr(space + 1);
    return SsrcAttribute{ssrc, rest.substr(0, rest.find(':'))};
}

}  // namespace

Result<std::string> declare_local_stream(GstSDPMessage& offer) {
    GstSDPMedia* audio = nullptr;
    // Only the first audio section is used.
    for (guint i = 0; i < gst_sdp_message_medias_len(&offer); ++i) {
        GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&offer, i));
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0) {
            audio = media;
            break;
        }
    }
    if (!audio) return make_error("the offer has no audio section");
    const gchar* mid = gst_sdp_media_get_attribute_val(audio, "mid");
    if (!mid || !*mid) return make_error("the offer's audio section has no MID");

    const std::string msid = std::string(LOCAL_STREAM_ID) + " " + std::string(LOCAL_TRACK_ID);
    std::optional<guint> first_ssrc;
    bool declared_cname = false;
    // One pass does three things: it refuses an offer that already has an msid, records where the
    // first well-formed ssrc line is, and rewrites each ssrc "msid" line to "<ssrc>
    // msid:varnel-live audio".
    for (guint i = 0; i < gst_sdp_media_attributes_len(audio); ++i) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(audio, i);
        if (g_strcmp0(attr->key, "msid") == 0) return make_error("the offer's audio section has an msid already");
        if (g_strcmp0(attr->key, "ssrc") != 0 || !attr->value) continue;
        std::optional<SsrcAttribute> ssrc = split_ssrc(attr->value);
        if (!ssrc) continue;
        // This is an attribute index, not an SSRC value.
        if (!first_ssrc) first_ssrc = i;
        if (ssrc->name == "cname") declared_cname = true;
        if (ssrc->name == "msid") {
            std::string value = std::string(ssrc->ssrc) + " msid:" + msid;
            GstSDPAttribute replacement;
            gst_sdp_attribute_set(&replacement, "ssrc", value.c_str());
            gst_sdp_media_replace_attribute(audio, i, &replacement);
        }
    }
    // A cname line is required; an ssrc msid line is optional.
    if (!first_ssrc || !declared_cname) return make_error("the offer does not declare the audio's SSRC");

    GstSDPAttribute declaration;
    gst_sdp_attribute_set(&declaration, "msid", msid.c_str());
    // Inserting at the recorded index puts a=msid just before the first ssrc line. This happens
    // after the loop so the indices used inside it stay valid.
    gst_sdp_media_insert_attribute(audio, static_cast<gint>(*first_ssrc), &declaration);
    return std::string(mid);
}

// The same loop runs over the session attributes and then over each media section. Only the value
// changes, so every line keeps its position, and `replaced` counts lines at both levels.
Status declare_fingerprint(GstSDPMessage& offer, const DtlsFingerprint& fingerprint) {
    const std::string value = fingerprint_text(fingerprint);
    int replaced = 0;
    auto replace_in = [&](guint count, auto get, auto replace) {
        for (guint i = 0; i < count; ++i) {
            const GstSDPAttribute* attr = get(i);
            if (g_strcmp0(attr->key, "fingerprint") != 0) continue;
            GstSDPAttribute replacement;
            gst_sdp_attribute_set(&replacement, "fingerprint", value.c_str());
            replace(i, &replacement);
            ++replaced;
        }
    };
    replace_in(
        gst_sdp_message_attributes_len(&offer),
        [&](guint i) { return gst_sdp_message_get_attribute(&offer, i); },
        [&](guint i, GstSDPAttribute* a) { gst_sdp_message_replace_attribute(&offer, i, a); });
    for (guint m = 0; m < gst_sdp_message_medias_len(&offer); ++m) {
        GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&offer, m));
        replace_in(
            gst_sdp_media_attributes_len(media),
            [&](guint i) { return gst_sdp_media_get_attribute(media, i); },
            [&](guint i, GstSDPAttribute* a) { gst_sdp_media_replace_attribute(media, i, a); });
    }
    if (replaced == 0) return make_error("the offer has no DTLS fingerprint");
    return {};
}

}  // namespace varnel
