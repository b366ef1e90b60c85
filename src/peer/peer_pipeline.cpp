#include "peer/peer_pipeline.hpp"

#include "peer/element_tree.hpp"
#include "peer/signal.hpp"
#include "peer/stream_priority.hpp"

namespace varnel {
namespace {

using ListenerRef = std::shared_ptr<PipelineListener>;

// How often libnice sends one connectivity check, by what the remote is.
//
// A full ICE agent: once, failed if unanswered within libnice's 500 ms timeout (RFC 8445's
// smallest RTO). libnice, controlling, nominates (regular nomination) once it has a valid
// host-host pair, two valid pairs, or no check in progress; behind a NAT the valid pair is
// peer-reflexive, so a candidate that hears the remote's checks but cannot answer them (a
// broken way out) kept a check in progress for as long as the remote kept checking it:
// 16.7 s with Chromium at libnice's three transmissions (2 s a check). Sent once, that check
// ends between the remote's retries (about 1 s apart on a pair for Chromium), and libnice
// nominates the pair that works: 0.8 s. A lost check on a working pair is made good as a
// browser does it, by the next check instead of a retransmission: the remote's next check on
// the pair triggers one (RFC 8445 7.3.1.4). A path slower than 500 ms round trip is no longer
// checked from this side.
//
// An ICE-lite agent never checks, so nothing would trigger a lost check again and its pair
// would fail for good: libnice's own three transmissions.
constexpr guint ICE_CHECK_TRANSMISSIONS_FULL = 1;
constexpr guint ICE_CHECK_TRANSMISSIONS_LITE = 3;

gst::GstHandle<GObject> nice_agent(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    gst::GstHandle<GObject> ice_ref(ice);
    if (!ice_ref) return gst::GstHandle<GObject>(nullptr);
    GObject* agent = nullptr;
    g_object_get(ice_ref.get(), "agent", &agent, nullptr);
    return gst::GstHandle<GObject>(agent);
}

// Runs on the thread that posts each message: a streaming thread that carries audio runs
// real-time while it serves its task (stream_priority.hpp).
GstBusSyncReply on_bus_message_posted(GstBus* /*bus*/, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_STREAM_STATUS: apply_stream_priority(message); break;
        case GST_MESSAGE_ERROR: {
            const ListenerRef* listener = static_cast<const ListenerRef*>(data);
            if (!listener || !*listener) break;
            GError* raw = nullptr;
            gst_message_parse_error(message, &raw, nullptr);
            gst::ErrorHandle error(raw);
            GstObject* source = GST_MESSAGE_SRC(message);
            (*listener)->pipeline_error(GST_IS_ELEMENT(source) ? factory_name(GST_ELEMENT(source)) : std::string(),
                                        error && error->message ? error->message : "pipeline error");
            break;
        }
        default: break;
    }
    // Dropped here, the message is ours to release.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void on_webrtc_element_added(GstBin* /*bin*/, GstElement* element, gpointer /*data*/) {
    if (factory_name(element) == "clocksync") g_object_set(element, "sync", FALSE, nullptr);
}

void on_deep_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
    (*static_cast<ListenerRef*>(data))->element_added(element);
}

}  // namespace

Result<PeerPipeline> PeerPipeline::create(std::shared_ptr<PipelineListener> listener) {
    PeerPipeline p;
    p.pipeline_ = gst::make_element("pipeline", "varnel-peer");
    p.webrtc_ = gst::make_element("webrtcbin");
    if (!p.pipeline_ || !p.webrtc_) return make_error("GStreamer elements missing (webrtcbin)");
    {
        gst::GstHandle<GstBus> bus(gst_element_get_bus(p.pipeline_.get()));
        auto* owned = new ListenerRef(listener);
        gst_bus_set_sync_handler(bus.get(), on_bus_message_posted, owned,
                                 [](gpointer data) { delete static_cast<ListenerRef*>(data); });
    }

    g_object_set(p.webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0, nullptr);
    {
        GObject* ice = nullptr;
        g_object_get(p.webrtc_.get(), "ice-agent", &ice, nullptr);
        gst::GstHandle<GObject> ice_ref(ice);
        if (ice_ref) {
            g_object_set(ice_ref.get(), "ice-tcp", FALSE, nullptr);
            GObject* agent = nullptr;
            g_object_get(ice_ref.get(), "agent", &agent, nullptr);
            gst::GstHandle<GObject> agent_ref(agent);
            if (agent_ref) g_object_set(agent_ref.get(), "upnp", FALSE, nullptr);
        }
    }
    g_signal_connect(p.webrtc_.get(), "element-added", G_CALLBACK(on_webrtc_element_added), nullptr);
    if (listener) {
        connect_owned(p.webrtc_.get(), "deep-element-added", G_CALLBACK(on_deep_element_added),
                      std::make_unique<ListenerRef>(std::move(listener)));
    }
    gst_bin_add(GST_BIN(p.pipeline_.get()), p.webrtc_.get());
    return p;
}

void set_ice_checks_for(GstElement* webrtc, bool remote_is_ice_lite) {
    gst::GstHandle<GObject> agent = nice_agent(webrtc);
    if (!agent) return;
    g_object_set(agent.get(), "stun-max-retransmissions",
                 remote_is_ice_lite ? ICE_CHECK_TRANSMISSIONS_LITE : ICE_CHECK_TRANSMISSIONS_FULL, nullptr);
}

guint ice_check_transmissions(GstElement* webrtc) {
    gst::GstHandle<GObject> agent = nice_agent(webrtc);
    guint transmissions = 0;
    if (agent) g_object_get(agent.get(), "stun-max-retransmissions", &transmissions, nullptr);
    return transmissions;
}

Result<AudioTransceiver> PeerPipeline::add_audio_transceiver(const GstCaps* codec_preferences,
                                                             const std::string& stream_id) {
    // The sink pad's transceiver carries the one codec preference ("add-transceiver" and then
    // a pad would make two audio sections).
    AudioTransceiver audio;
    audio.sink.reset(gst_element_request_pad_simple(webrtc_.get(), "sink_%u"));
    if (!audio.sink) return make_error("webrtcbin gave no sink pad");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(audio.sink.get(), "transceiver", &transceiver, nullptr);
    audio.transceiver.reset(transceiver);
    if (!audio.transceiver) return make_error("webrtcbin gave no transceiver");
    g_object_set(audio.transceiver.get(), "codec-preferences", codec_preferences, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    // webrtcbin writes it into the offer's "a=ssrc ... msid:" line.
    g_object_set(audio.sink.get(), "msid", stream_id.c_str(), nullptr);
    return audio;
}

Status PeerPipeline::start() {
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return make_error("the WebRTC pipeline did not start");
    }
    return {};
}

Result<gst::GstHandle<GstWebRTCDataChannel>> PeerPipeline::create_data_channel(const char* label) {
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label, nullptr, &channel);
    if (!channel) return make_error(std::string("cannot create the data channel \"") + label + "\"");
    return gst::GstHandle<GstWebRTCDataChannel>(channel);
}

void PeerPipeline::stop() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

}  // namespace varnel
