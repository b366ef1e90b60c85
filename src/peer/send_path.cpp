#include "peer/send_path.hpp"

#include <gst/rtp/gstrtphdrext.h>

#include "peer/opus_capability.hpp"
#include "util/diagnostics.hpp"

namespace varnel {
namespace {

constexpr GstClockTime PACKET_DURATION = 20 * GST_MSECOND;
constexpr const char* STREAM_ID = "varnel-live/audio";

// What the payloader needs to hear: Opus as RTP describes it (48 kHz, 2 channels, mapping
// family 0), whatever the audio itself holds. Without `channels` it fails "not-negotiated".
gst::Caps opus_caps() {
    return gst::Caps(gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
                                         G_TYPE_INT, 2, "rate", G_TYPE_INT, 48000, nullptr));
}

// Our pad answers what a live source is asked from downstream: its caps and its latency.
gboolean on_source_query(GstPad* /*pad*/, GstObject* /*parent*/, GstQuery* query) {
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_CAPS: {
            GstCaps* filter = nullptr;
            gst_query_parse_caps(query, &filter);
            gst::Caps caps = opus_caps();
            if (filter) caps.reset(gst_caps_intersect_full(filter, caps.get(), GST_CAPS_INTERSECT_FIRST));
            gst_query_set_caps_result(query, caps.get());
            return TRUE;
        }
        case GST_QUERY_LATENCY: gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE); return TRUE;
        default: return FALSE;
    }
}

}  // namespace

Result<SendPath> SendPath::create(GstElement* pipeline, GstPad* webrtc_sink, std::uint32_t ssrc) {
    SendPath path;
    path.pipeline_ = pipeline;
    path.payloader_ = gst::make_element("rtpopuspay");
    if (!path.payloader_) return make_error("GStreamer elements missing (rtpopuspay)");
    // Header extensions are set from the answer (use_extensions), never from what the offer
    // proposed.
    g_object_set(path.payloader_.get(), "pt", OPUS_PAYLOAD_TYPE, "ssrc", ssrc, "auto-header-extension", FALSE,
                 nullptr);
    gst_bin_add(GST_BIN(pipeline), path.payloader_.get());
    path.webrtc_sink_ = gst::ref_handle(webrtc_sink);
    gst::Pad payloader_src(gst_element_get_static_pad(path.payloader_.get(), "src"));
    if (gst_pad_link(payloader_src.get(), webrtc_sink) != GST_PAD_LINK_OK) {
        return make_error("cannot link the payloader to webrtcbin");
    }

    GstPad* source = gst_pad_new("varnel-send", GST_PAD_SRC);
    gst_object_ref_sink(source);
    path.source_.reset(source);
    gst_pad_set_query_function(source, on_source_query);
    gst::Pad payloader_sink(gst_element_get_static_pad(path.payloader_.get(), "sink"));
    if (gst_pad_link(source, payloader_sink.get()) != GST_PAD_LINK_OK || !gst_pad_set_active(source, TRUE)) {
        return make_error("cannot link our source to the payloader");
    }
    return path;
}

// webrtcbin holds buffers on its sink pad until it has linked the pad to the RTP session; it
// does that once it has the pad's caps and the answer says we send.
bool SendPath::linked_to_session() {
    if (!linked_ && GST_IS_GHOST_PAD(webrtc_sink_.get())) {
        gst::Pad target(gst_ghost_pad_get_target(GST_GHOST_PAD(webrtc_sink_.get())));
        linked_ = target != nullptr;
    } else if (!linked_) {
        linked_ = true;
    }
    return linked_;
}

Status SendPath::send(std::span<const std::uint8_t> packet, std::uint64_t lost_samples) {
    if (!events_sent_) {
        events_sent_ = true;
        GstEvent* start = gst_event_new_stream_start(STREAM_ID);
        gst_event_set_group_id(start, gst_util_group_id_next());
        gst_pad_push_event(source_.get(), start);
        gst::Caps caps = opus_caps();
        gst_pad_push_event(source_.get(), gst_event_new_caps(caps.get()));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(source_.get(), gst_event_new_segment(&segment));
    }
    if (!linked_to_session()) return {};

    // The first packet is anchored at the pipeline's running time; the rest count samples.
    GstClockTime now = 0;
    const bool first = !timestamper_.anchored();
    if (first) {
        now = GST_CLOCK_TIME_NONE;
        if (gst::GstHandle<GstClock> clock{gst_element_get_clock(pipeline_)}) {
            now = gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline_);
        }
        if (!GST_CLOCK_TIME_IS_VALID(now)) return {};
    }
    const OutgoingTimestamper::Stamp stamp = timestamper_.next(now, lost_samples);

    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_PTS(buffer) = stamp.pts_ns;
    GST_BUFFER_DTS(buffer) = stamp.pts_ns;
    GST_BUFFER_DURATION(buffer) = PACKET_DURATION;
    // The first packet of a stream is a discontinuity, as a source's first buffer always is.
    if (stamp.discont || first) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);

    const GstFlowReturn flow = gst_pad_push(source_.get(), buffer);
    const bool repeated = flow == last_flow_;
    last_flow_ = flow;
    if (flow == GST_FLOW_OK || repeated) return {};
    return make_error(std::string("push failed: ") + gst_flow_get_name(flow));
}

void SendPath::use_extensions(const std::vector<HeaderExtension>& accepted, const std::string& mid) {
    g_signal_emit_by_name(payloader_.get(), "clear-extensions");
    for (const HeaderExtension& extension : accepted) {
        if (extension.uri != MID_URI && extension.uri != TRANSPORT_CC_URI) continue;
        gst::GstHandle<GstRTPHeaderExtension> ext(gst_rtp_header_extension_create_from_uri(extension.uri.c_str()));
        if (!ext) {
            write_diagnostic("peer: no implementation of the header extension " + extension.uri);
            continue;
        }
        gst_rtp_header_extension_set_id(ext.get(), static_cast<guint>(extension.id));
        if (extension.uri == MID_URI) g_object_set(ext.get(), "mid", mid.c_str(), nullptr);
        g_signal_emit_by_name(payloader_.get(), "add-extension", ext.get());
    }
    // The payloader renegotiates its caps (which name the extensions) on its next packet.
    gst::Pad src(gst_element_get_static_pad(payloader_.get(), "src"));
    if (src) gst_pad_mark_reconfigure(src.get());
}

void SendPath::stop() {
    if (source_) gst_pad_set_active(source_.get(), FALSE);
}

}  // namespace varnel
