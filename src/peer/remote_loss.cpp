/*
 * Reads the RTCP "fraction lost" about one SSRC and hooks each RTP session inside webrtcbin so
 * that every such report becomes a PeerRemoteLoss event. watch_remote_loss() makes one LossWatch,
 * which all hooks share through WatchRef copies handed to connect_owned. It hooks the sessions
 * present now and, through "deep-element-added", those added later; a qdata mark on each element
 * keeps a session from getting a second handler.
 */
#include "peer/remote_loss.hpp"

#include <gst/rtp/gstrtcpbuffer.h>

#include <memory>
#include <mutex>

#include "peer/element_tree.hpp"
#include "peer/signal.hpp"

namespace varnel {
namespace {

// The SSRC whose report blocks count, and where each reading is sent.
struct LossWatch {
    std::uint32_t ssrc;
    PeerEventSender events;
};
using WatchRef = std::shared_ptr<const LossWatch>;

// RTPSession's "on-receiving-rtcp": every RTCP packet that arrives, before the session
// handles it, on the thread that received it.
void on_receiving_rtcp(GObject* /*session*/, GstBuffer* buffer, gpointer data) {
    // `data` is the WatchRef given to connect_owned in hook_session().
    const LossWatch& watch = **static_cast<WatchRef*>(data);
    // Nothing is sent when the packet has no block about our SSRC.
    if (std::optional<double> fraction = reported_loss(buffer, watch.ssrc)) {
        watch.events.send(PeerRemoteLoss{*fraction});
    }
}

// Serialises hooking between the thread that adds elements and the caller's.
std::mutex hook_mutex;

void hook_session(const WatchRef& watch, GstElement* element) {
    static const GQuark hooked = g_quark_from_static_string("varnel-remote-loss");
    // The check of the mark and its setting happen under one lock, so two threads hooking the same
    // element at once still connect only one handler.
    std::lock_guard lock(hook_mutex);
    if (factory_name(element) != "rtpsession" || g_object_get_qdata(G_OBJECT(element), hooked)) return;
    GObject* session = nullptr;
    // The reference g_object_get returns for an object property is taken over by `owned` and
    // dropped with it.
    g_object_get(element, "internal-session", &session, nullptr);
    gst::GstHandle<GObject> owned(session);
    // Without an internal session the element is left unmarked, so a later call can try it again.
    if (!owned) return;
    connect_owned(owned.get(), "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), std::make_unique<WatchRef>(watch));
    g_object_set_qdata(G_OBJECT(element), hooked, GINT_TO_POINTER(1));
}

void on_deep_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
    hook_session(*static_cast<WatchRef*>(data), element);
}

}  // namespace

std::optional<double> reported_loss(GstBuffer* rtcp, std::uint32_t ssrc) {
    // Reduced-size RTCP is accepted as well as compound.
    if (!rtcp || !gst_rtcp_buffer_validate_reduced(rtcp)) return std::nullopt;
    GstRTCPBuffer mapped = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(rtcp, GST_MAP_READ, &mapped)) return std::nullopt;
    std::optional<double> fraction;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&mapped, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        // Report blocks are read only from sender and receiver reports.
        if (type != GST_RTCP_TYPE_SR && type != GST_RTCP_TYPE_RR) continue;
        for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
            guint32 about = 0;
            guint8 fraction_lost = 0;
            gint32 packets_lost = 0;
            guint32 highest_seq = 0, jitter = 0, lsr = 0, dlsr = 0;
            gst_rtcp_packet_get_rb(&packet, i, &about, &fraction_lost, &packets_lost, &highest_seq, &jitter, &lsr,
                                   &dlsr);
            // A later block about the SSRC replaces an earlier one, so the last one wins; a
            // fraction_lost of 64 gives 64 / 256 = 0.25.
            if (about == ssrc) fraction = fraction_lost / 256.0;
        }
    }
    gst_rtcp_buffer_unmap(&mapped);
    return fraction;
}

void watch_remote_loss(GstElement* webrtcbin, std::uint32_t ssrc, PeerEventSender events) {
    // Const, because the handlers only read it, and possibly from several threads.
    auto watch = std::make_shared<const LossWatch>(LossWatch{ssrc, std::move(events)});
    // Connected before the scan below, so an element added meanwhile is seen by one of the two or
    // both, and the mark prevents a double hook.
    connect_owned(webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added),
                  std::make_unique<WatchRef>(watch));
    for_each_element(webrtcbin, [&](GstElement* element) { hook_session(watch, element); });
}

}  // namespace varnel
