// WebRtcPeer: the Peer on GStreamer's webrtcbin.
//
// One pipeline per peer: appsrc ! rtpopuspay pt=111 ! webrtcbin, with the data channel
// "oai-events" and an appsink per remote track. Packets in: send_opus -> appsrc -> RTP to
// the remote; remote RTP -> appsink -> play_remote -> playback ring. Events out: state
// changes, the data channel's opening and error messages, on the peer-event channel.
//
// webrtcbin trusts any DTLS certificate, so the peer checks it: the DTLS decoder reports the
// remote certificate during the handshake, it is compared with the answer's fingerprints,
// and pad probes on the ICE source and sink let only the handshake through until it
// matched (nothing at all once it did not). The connection state is derived in
// ConnectionMonitor from webrtcbin's own, that verdict, remote hang-ups and liveness.
//
// Threads:
// - the caller's thread (the session loop): create_offer, apply_answer, send_opus, close;
// - "varnel-peer": pops the pipeline's bus, turns errors into diagnostics or a remote
//   hang-up, and checks every WATCH_PERIOD whether the remote has gone silent; ends on close;
// - one "varnel-playback" thread per remote track (remote_playback.hpp); joined on close;
// - the stack's own threads run the signal handlers and pad probes below. They share
//   PeerCore, which lives as long as the last handler or thread that holds it.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/clock.hpp"
#include "peer/connection_monitor.hpp"
#include "peer/dtls_fingerprint.hpp"
#include "peer/events_channel.hpp"
#include "peer/gst_handle.hpp"
#include "peer/opus_capability.hpp"
#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"
#include "peer/remote_playback.hpp"
#include "peer/sdp_answer.hpp"
#include "peer/signal.hpp"
#include "util/diagnostics.hpp"

namespace varnel {
namespace {

constexpr std::chrono::seconds ICE_GATHERING_TIMEOUT{10};
constexpr std::chrono::milliseconds WATCH_PERIOD{250};
// How long close() lets the data channel's closing reach the remote before stopping.
constexpr std::chrono::milliseconds CHANNEL_CLOSE_WAIT{500};
constexpr const char* EVENTS_CHANNEL_LABEL = "oai-events";
constexpr GstClockTime PACKET_DURATION = 20 * GST_MSECOND;
// Outgoing buffers are stamped 20 ms apart; when that drifts further than this from the
// pipeline's running time they are re-anchored to it.
constexpr GstClockTime RESTAMP_AFTER = 60 * GST_MSECOND;
// About 200 ms of packets may wait in the appsrc; beyond that the oldest are dropped.
constexpr guint64 SEND_QUEUE_PACKETS = 10;
// Packets a remote track's appsink holds while its playback thread is busy.
constexpr guint RECEIVE_QUEUE_PACKETS = 50;

// Pending until the DTLS handshake shows the remote certificate; then Trusted when it
// matches the answer's fingerprint, else Refused.
enum class Trust { Pending, Trusted, Refused };

// State shared by the peer, its threads and the stack's signal handlers.
struct PeerCore {
    PeerCore(Pipes p, PeerEventSender e) : pipes(std::move(p)), events(std::move(e)) {}

    const Pipes pipes;
    const PeerEventSender events;

    // Connection state; the mutex keeps the state lines and events in order.
    std::mutex state_mutex;
    ConnectionMonitor monitor;
    std::vector<std::vector<DtlsFingerprint>> expected_fingerprints;
    std::atomic<bool> media_allowed{false};
    // The remote certificate's standing, which gates the transport (see gate_passes).
    std::atomic<Trust> trust{Trust::Pending};
    // Set once the peer is being torn down: state changes are no longer reported.
    std::atomic<bool> detached{false};
    std::atomic<std::uint64_t> last_packet_ms{0};
    // Transport elements hooked so far: DTLS decoders, ICE sources, ICE sinks.
    std::atomic<int> hooked_dtls{0};
    std::atomic<int> hooked_sources{0};
    std::atomic<int> hooked_sinks{0};

    // ICE gathering.
    std::mutex gathering_mutex;
    std::condition_variable gathering_cv;
    bool gathering_complete = false;

    // Data-channel closing.
    std::mutex channel_mutex;
    std::condition_variable channel_cv;
    bool channel_closed = false;

    // Playback threads, one per remote track.
    std::atomic<bool> stopping{false};
    std::mutex threads_mutex;
    std::vector<std::thread> playback_threads;

    void apply(const ConnectionMonitor::Changes& changes) {
        if (detached.load()) return;
        for (const StateChange& change : changes) {
            write_diagnostic("peer connection state " + std::string(peer_state_text(change.state)));
            if (change.event) events.send(*change.event);
        }
        media_allowed.store(monitor.media_allowed() && trust.load() == Trust::Trusted,
                            std::memory_order_release);
    }

    template <class F>
    void update(F&& input) {
        std::lock_guard lock(state_mutex);
        apply(input(monitor));
    }
};

using CoreRef = std::shared_ptr<PeerCore>;

PeerState to_peer_state(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
        default: return PeerState::New;
    }
}

std::string factory_name(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    return name ? name : "";
}

// ---- signal handlers (the stack's threads) ----

void on_connection_state(GstElement* webrtc, GParamSpec* /*pspec*/, gpointer data) {
    auto& core = **static_cast<CoreRef*>(data);
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    PeerState reported = to_peer_state(state);
    core.update([&](ConnectionMonitor& m) { return m.stack_state(reported, now_ms()); });
}

void on_gathering_state(GstElement* webrtc, GParamSpec* /*pspec*/, gpointer data) {
    auto& core = **static_cast<CoreRef*>(data);
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
        std::lock_guard lock(core.gathering_mutex);
        core.gathering_complete = true;
    }
    core.gathering_cv.notify_all();
}

void on_channel_state(GstWebRTCDataChannel* channel, GParamSpec* /*pspec*/, gpointer data) {
    auto& core = **static_cast<CoreRef*>(data);
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return;
    {
        std::lock_guard lock(core.channel_mutex);
        core.channel_closed = true;
    }
    core.channel_cv.notify_all();
}

// Runs during the DTLS handshake, as soon as the remote has presented its certificate and
// before the handshake can finish.
void on_peer_certificate(GstElement* dtls, GParamSpec* /*pspec*/, gpointer data) {
    auto& core = **static_cast<CoreRef*>(data);
    gchar* raw = nullptr;
    g_object_get(dtls, "peer-pem", &raw, nullptr);
    gst::String pem(raw);
    if (!pem) return;
    std::lock_guard lock(core.state_mutex);
    bool matches = !core.expected_fingerprints.empty();
    for (const auto& section : core.expected_fingerprints) {
        matches = matches && certificate_matches(pem.get(), section);
    }
    // A refusal is final; a later matching certificate does not undo it.
    if (!matches) {
        core.trust.store(Trust::Refused, std::memory_order_release);
    } else if (core.trust.load() == Trust::Pending) {
        core.trust.store(Trust::Trusted, std::memory_order_release);
    }
    core.apply(core.monitor.certificate_checked(matches, now_ms()));
}

// DTLS connection closed or failed underneath: the remote said goodbye or broke off.
void on_dtls_state(GstElement* dtls, GParamSpec* /*pspec*/, gpointer data) {
    auto& core = **static_cast<CoreRef*>(data);
    gint state = 0;
    g_object_get(dtls, "connection-state", &state, nullptr);
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_peek(
        G_PARAM_SPEC_VALUE_TYPE(g_object_class_find_property(G_OBJECT_GET_CLASS(dtls), "connection-state"))));
    GEnumValue* value = klass ? g_enum_get_value(klass, state) : nullptr;
    std::string_view nick = value ? value->value_nick : "";
    if (nick == "closed") {
        core.update([](ConnectionMonitor& m) { return m.remote_closed(); });
    } else if (nick == "failed") {
        core.update([](ConnectionMonitor& m) { return m.stack_state(PeerState::Failed, now_ms()); });
    }
}

// Media and data travel as SRTP/SRTCP (first byte 128-191) or DTLS application data
// (content type 23, which carries SCTP); RFC 7983 tells them apart by the first byte.
// Everything else on the transport (DTLS handshake, alerts) sets the connection up.
bool carries_media_or_data(GstBuffer* buffer) {
    guint8 first = 0;
    if (gst_buffer_extract(buffer, 0, &first, 1) != 1) return false;
    return first == 23 || (first >= 128 && first <= 191);
}

// The transport gate, in both directions: until the remote certificate is trusted only the
// handshake passes, so no media or data reaches the remote or us from an unverified peer;
// once it is refused nothing passes at all.
bool gate_passes(const PeerCore& core, GstPadProbeInfo* info) {
    switch (core.trust.load(std::memory_order_acquire)) {
        case Trust::Trusted: return true;
        case Trust::Refused: return false;
        case Trust::Pending: break;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        return !carries_media_or_data(GST_PAD_PROBE_INFO_BUFFER(info));
    }
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) {
        if (carries_media_or_data(gst_buffer_list_get(list, i))) return false;
    }
    return true;
}

GstPadProbeReturn on_incoming(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto& core = **static_cast<CoreRef*>(data);
    if (!gate_passes(core, info)) return GST_PAD_PROBE_DROP;
    core.last_packet_ms.store(now_ms(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_outgoing(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto& core = **static_cast<CoreRef*>(data);
    return gate_passes(core, info) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void destroy_core_ref(gpointer data) {
    std::unique_ptr<CoreRef> owned(static_cast<CoreRef*>(data));
}

bool add_probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback,
               const CoreRef& core) {
    gst::Pad pad(gst_element_get_static_pad(element, pad_name));
    if (!pad) return false;
    return 0 != gst_pad_add_probe(pad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      callback, std::make_unique<CoreRef>(core).release(), destroy_core_ref);
}

// Hooks the transport's elements once each: the DTLS decoder (certificate check, DTLS
// state), the ICE source (liveness, blocking) and the ICE sink (blocking).
void hook_transport_element(GstElement* element, const CoreRef& core) {
    static const GQuark hooked = g_quark_from_static_string("varnel-peer-hooked");
    if (g_object_get_qdata(G_OBJECT(element), hooked)) return;
    std::string factory = factory_name(element);
    if (factory == "dtlssrtpdec") {
        connect_owned(element, "notify::peer-pem", G_CALLBACK(on_peer_certificate),
                      std::make_unique<CoreRef>(core));
        connect_owned(element, "notify::connection-state", G_CALLBACK(on_dtls_state),
                      std::make_unique<CoreRef>(core));
        core->hooked_dtls.fetch_add(1);
    } else if (factory == "nicesrc") {
        if (!add_probe(element, "src", on_incoming, core)) return;
        core->hooked_sources.fetch_add(1);
    } else if (factory == "nicesink") {
        if (!add_probe(element, "sink", on_outgoing, core)) return;
        core->hooked_sinks.fetch_add(1);
    } else {
        return;
    }
    g_object_set_qdata(G_OBJECT(element), hooked, GINT_TO_POINTER(1));
}

void hook_element_tree(GstElement* element, const CoreRef& core) {
    hook_transport_element(element, core);
    if (!GST_IS_BIN(element)) return;
    gst::GstHandle<GstIterator> it(gst_bin_iterate_recurse(GST_BIN(element)));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it.get(), &item)) {
            case GST_ITERATOR_OK:
                hook_transport_element(GST_ELEMENT(g_value_get_object(&item)), core);
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC: gst_iterator_resync(it.get()); break;
            default: done = true; break;
        }
    }
    g_value_unset(&item);
}

void on_deep_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element,
                           gpointer data) {
    const CoreRef& core = *static_cast<CoreRef*>(data);
    std::lock_guard lock(core->state_mutex);
    hook_element_tree(element, core);
}

// A remote track: an appsink on the new pad and a playback thread that drains it.
void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
    const CoreRef& core = *static_cast<CoreRef*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || core->stopping.load()) return;
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    if (!pipeline) return;
    gst::Element pipeline_ref(pipeline);

    gst::Element sink = gst::make_element("appsink");
    if (!sink) return;
    gst::Caps caps(gst_caps_new_empty_simple("application/x-rtp"));
    g_object_set(sink.get(), "caps", caps.get(), "sync", FALSE, "async", FALSE, "max-buffers",
                 RECEIVE_QUEUE_PACKETS, "drop", TRUE, "emit-signals", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink.get());
    gst::Pad sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
    if (gst_pad_link(pad, sink_pad.get()) != GST_PAD_LINK_OK) {
        write_diagnostic("peer: cannot link the remote track");
        gst_element_set_state(sink.get(), GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), sink.get());
        return;
    }
    gst_element_sync_state_with_parent(sink.get());

    std::lock_guard lock(core->threads_mutex);
    if (core->stopping.load()) return;
    core->playback_threads.emplace_back(
        [core, sink = std::move(sink)]() mutable {
            pthread_setname_np(pthread_self(), "varnel-playback");
            play_remote(std::move(sink), core->pipes, core->stopping);
        });
}

std::string promise_error(GstPromise* promise, const char* what) {
    GstPromiseResult result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) return std::string(what) + " was interrupted";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        gst::ErrorHandle owned(error);
        return owned && owned->message ? owned->message : std::string(what) + " failed";
    }
    return {};
}

class WebRtcPeer final : public Peer {
public:
    explicit WebRtcPeer(CoreRef core) : core_(std::move(core)) {}
    ~WebRtcPeer() override { shut_down(); }

    Status build();
    Result<std::string> create_offer() override;
    Status apply_answer(std::string sdp) override;
    Status send_opus(std::vector<std::uint8_t> packet) override;
    void close() override;

private:
    void watch();
    void shut_down();

    CoreRef core_;
    gst::Element pipeline_;
    gst::Element webrtc_;
    gst::Element appsrc_;
    gst::GstHandle<GstWebRTCDataChannel> channel_;
    std::thread watcher_;
    std::atomic<bool> watching_{false};
    std::mutex close_mutex_;
    bool closed_ = false;

    // send_opus timing; only the caller's thread touches these.
    bool stamped_ = false;
    GstClockTime next_pts_ = 0;
};

Status WebRtcPeer::build() {
    Result<gst::Caps> preferences = opus_codec_preferences(opus_capability());
    if (!preferences) return make_error(preferences.error());

    pipeline_ = gst::make_element("pipeline", "varnel-peer");
    webrtc_ = gst::make_element("webrtcbin");
    appsrc_ = gst::make_element("appsrc");
    gst::Element payloader = gst::make_element("rtpopuspay");
    if (!pipeline_ || !webrtc_ || !appsrc_ || !payloader) {
        return make_error("GStreamer elements missing (webrtcbin, appsrc or rtpopuspay)");
    }

    g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0,
                 nullptr);
    // Host candidates over UDP only: no UPnP discovery, no ICE-TCP.
    {
        GObject* ice = nullptr;
        g_object_get(webrtc_.get(), "ice-agent", &ice, nullptr);
        gst::GstHandle<GObject> ice_ref(ice);
        if (ice_ref) {
            g_object_set(ice_ref.get(), "ice-tcp", FALSE, nullptr);
            GObject* agent = nullptr;
            g_object_get(ice_ref.get(), "agent", &agent, nullptr);
            gst::GstHandle<GObject> agent_ref(agent);
            if (agent_ref) g_object_set(agent_ref.get(), "upnp", FALSE, nullptr);
        }
    }

    gst::Caps opus_caps(gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0,
                                            "channels", G_TYPE_INT, 2, "rate", G_TYPE_INT, 48000,
                                            nullptr));
    g_object_set(appsrc_.get(), "caps", opus_caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE,
                 "do-timestamp", FALSE, "block", FALSE, "max-buffers", SEND_QUEUE_PACKETS,
                 "leaky-type", 2 /* GST_APP_LEAKY_TYPE_DOWNSTREAM: drop the oldest */, nullptr);
    g_object_set(payloader.get(), "pt", OPUS_PAYLOAD_TYPE, nullptr);

    GstBin* bin = GST_BIN(pipeline_.get());
    gst_bin_add_many(bin, appsrc_.get(), payloader.get(), webrtc_.get(), nullptr);
    if (!gst_element_link(appsrc_.get(), payloader.get())) return make_error("cannot link appsrc");

    // The audio transceiver: the sink pad's transceiver carries the one codec preference.
    GstPad* raw_pad = gst_element_request_pad_simple(webrtc_.get(), "sink_%u");
    if (!raw_pad) return make_error("webrtcbin gave no sink pad");
    gst::Pad sink_pad(raw_pad);
    {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink_pad.get(), "transceiver", &transceiver, nullptr);
        gst::GstHandle<GstWebRTCRTPTransceiver> owned(transceiver);
        if (!owned) return make_error("webrtcbin gave no transceiver");
        g_object_set(owned.get(), "codec-preferences", preferences->get(), "direction",
                     GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    }
    gst::Pad pay_src(gst_element_get_static_pad(payloader.get(), "src"));
    if (gst_pad_link(pay_src.get(), sink_pad.get()) != GST_PAD_LINK_OK) {
        return make_error("cannot link the payloader to webrtcbin");
    }
    // Caps must not reach webrtcbin before the offer is made, or it adds its own fmtp
    // parameters: the source stays stopped until the local description is set.
    gst_element_set_locked_state(appsrc_.get(), TRUE);

    connect_owned(webrtc_.get(), "notify::connection-state", G_CALLBACK(on_connection_state),
                  std::make_unique<CoreRef>(core_));
    connect_owned(webrtc_.get(), "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                  std::make_unique<CoreRef>(core_));
    connect_owned(webrtc_.get(), "pad-added", G_CALLBACK(on_pad_added),
                  std::make_unique<CoreRef>(core_));
    connect_owned(webrtc_.get(), "deep-element-added", G_CALLBACK(on_deep_element_added),
                  std::make_unique<CoreRef>(core_));

    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return make_error("the WebRTC pipeline did not start");
    }
    watching_ = true;
    watcher_ = std::thread([this] { watch(); });

    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "create-data-channel", EVENTS_CHANNEL_LABEL, nullptr,
                          &channel);
    if (!channel) return make_error("cannot create the data channel \"oai-events\"");
    channel_.reset(channel);
    watch_data_channel(channel_.get(), core_->events);
    connect_owned(channel_.get(), "notify::ready-state", G_CALLBACK(on_channel_state),
                  std::make_unique<CoreRef>(core_));
    return {};
}

Result<std::string> WebRtcPeer::create_offer() {
    gst::Promise offer_promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "create-offer", nullptr, offer_promise.get());
    if (std::string error = promise_error(offer_promise.get(), "create-offer"); !error.empty()) {
        return make_error(std::move(error));
    }
    GstWebRTCSessionDescription* raw_offer = nullptr;
    gst_structure_get(gst_promise_get_reply(offer_promise.get()), "offer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_offer, nullptr);
    gst::SessionDescription offer(raw_offer);
    if (!offer) return make_error("create-offer gave no offer");

    gst::Promise local_promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-local-description", offer.get(), local_promise.get());
    if (std::string error = promise_error(local_promise.get(), "set-local-description");
        !error.empty()) {
        return make_error(std::move(error));
    }
    gst_element_set_locked_state(appsrc_.get(), FALSE);
    gst_element_sync_state_with_parent(appsrc_.get());

    {
        std::unique_lock lock(core_->gathering_mutex);
        if (!core_->gathering_cv.wait_for(lock, ICE_GATHERING_TIMEOUT,
                                          [&] { return core_->gathering_complete; })) {
            return make_error("ICE gathering timed out");
        }
    }

    GstWebRTCSessionDescription* raw_local = nullptr;
    g_object_get(webrtc_.get(), "local-description", &raw_local, nullptr);
    gst::SessionDescription local(raw_local);
    if (!local || !local->sdp) return make_error("no local description");
    gst::String text(gst_sdp_message_as_text(local->sdp));
    return std::string(text.get());
}

Status WebRtcPeer::apply_answer(std::string sdp) {
    Result<gst::SdpMessage> parsed = parse_sdp_answer(sdp);
    if (!parsed) return make_error(parsed.error());
    std::vector<std::vector<DtlsFingerprint>> fingerprints = answer_fingerprints(*parsed.value());
    if (fingerprints.empty()) return make_error("answer has no media section in use");
    for (const auto& section : fingerprints) {
        if (section.empty()) return make_error("answer has no usable DTLS fingerprint");
    }
    {
        std::lock_guard lock(core_->state_mutex);
        // The transport's elements exist once the local description is set; hook any that
        // the element-added signal did not show.
        hook_element_tree(webrtc_.get(), core_);
        if (core_->hooked_dtls == 0 || core_->hooked_sources == 0 || core_->hooked_sinks == 0) {
            return make_error("cannot watch the DTLS transport");
        }
        core_->expected_fingerprints = std::move(fingerprints);
    }

    gst::SessionDescription answer(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, parsed.value().release()));
    gst::Promise promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-remote-description", answer.get(), promise.get());
    if (std::string error = promise_error(promise.get(), "set-remote-description");
        !error.empty()) {
        return make_error(std::move(error));
    }
    return {};
}

Status WebRtcPeer::send_opus(std::vector<std::uint8_t> packet) {
    // Until the connection is up (and trusted), a packet is accepted and dropped.
    if (!core_->media_allowed.load(std::memory_order_acquire)) return {};

    // Stamp from the pipeline's running time, 20 ms per packet, so the send path's clock
    // sync neither waits on packets stamped ahead nor bunches them; re-anchor on drift.
    GstClockTime now = GST_CLOCK_TIME_NONE;
    if (gst::GstHandle<GstClock> clock{gst_element_get_clock(pipeline_.get())}) {
        now = gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline_.get());
    }
    if (!GST_CLOCK_TIME_IS_VALID(now)) return {};
    bool discont = false;
    if (!stamped_ || (next_pts_ > now ? next_pts_ - now : now - next_pts_) > RESTAMP_AFTER) {
        next_pts_ = now;
        discont = stamped_;
        stamped_ = true;
    }

    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_PTS(buffer) = next_pts_;
    GST_BUFFER_DTS(buffer) = next_pts_;
    GST_BUFFER_DURATION(buffer) = PACKET_DURATION;
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    next_pts_ += PACKET_DURATION;

    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
    if (flow != GST_FLOW_OK) return make_error(std::string("push failed: ") + gst_flow_get_name(flow));
    return {};
}

void WebRtcPeer::watch() {
    pthread_setname_np(pthread_self(), "varnel-peer");
    gst::GstHandle<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    const auto period = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(WATCH_PERIOD).count());
    while (watching_.load()) {
        gst::Message message(gst_bus_timed_pop(bus.get(), period));
        if (message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            GError* raw = nullptr;
            gst_message_parse_error(message.get(), &raw, nullptr);
            gst::ErrorHandle error(raw);
            std::string source =
                GST_IS_ELEMENT(GST_MESSAGE_SRC(message.get()))
                    ? factory_name(GST_ELEMENT(GST_MESSAGE_SRC(message.get())))
                    : std::string();
            if (source == "sctpenc" || source == "sctpdec") {
                // The association aborts when the remote closes its connection.
                core_->update([](ConnectionMonitor& m) { return m.remote_closed(); });
            } else {
                write_diagnostic(std::string("peer: ") +
                                 (error && error->message ? error->message : "pipeline error"));
            }
        }
        std::uint64_t last = core_->last_packet_ms.load(std::memory_order_relaxed);
        core_->update([&](ConnectionMonitor& m) { return m.check_activity(now_ms(), last); });
    }
}

void WebRtcPeer::close() {
    {
        std::lock_guard lock(core_->state_mutex);
        core_->apply(core_->monitor.local_close());
    }
    shut_down();
}

void WebRtcPeer::shut_down() {
    std::lock_guard lock(close_mutex_);
    if (closed_) return;
    closed_ = true;
    core_->media_allowed.store(false);
    // What the teardown itself causes (DTLS closing, say) is not the remote's doing.
    core_->detached.store(true);

    // Closing the channel first tells the remote at once; the pipeline's stop does not.
    GstWebRTCDataChannelState channel_state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    if (channel_) g_object_get(channel_.get(), "ready-state", &channel_state, nullptr);
    if (channel_state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(channel_.get());
        std::unique_lock channel_lock(core_->channel_mutex);
        core_->channel_cv.wait_for(channel_lock, CHANNEL_CLOSE_WAIT,
                                   [&] { return core_->channel_closed; });
    }
    {
        std::lock_guard threads_lock(core_->threads_mutex);
        core_->stopping.store(true);
    }
    // Wake the bus watcher and let it end before the pipeline stops (stopping flushes the
    // bus, which would swallow the wake-up).
    watching_ = false;
    if (watcher_.joinable()) {
        gst::GstHandle<GstBus> bus(gst_element_get_bus(pipeline_.get()));
        gst_bus_post(bus.get(), gst_message_new_application(
                                    nullptr, gst_structure_new_empty("varnel-peer-stop")));
        watcher_.join();
    }
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    std::vector<std::thread> threads;
    {
        std::lock_guard threads_lock(core_->threads_mutex);
        threads.swap(core_->playback_threads);
    }
    for (std::thread& t : threads) t.join();
}

}  // namespace

Result<std::unique_ptr<Peer>> create_peer(Pipes pipes, PeerEventSender events) {
    init_peer_stack();
    auto peer = std::make_unique<WebRtcPeer>(std::make_shared<PeerCore>(std::move(pipes), std::move(events)));
    if (Status built = peer->build(); !built) return make_error(built.error());
    return std::unique_ptr<Peer>(std::move(peer));
}

}  // namespace varnel
