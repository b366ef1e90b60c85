// WebRtcPeer: the Peer on GStreamer's webrtcbin.
//
// One pipeline per peer: appsrc ! rtpopuspay pt=111 ! webrtcbin, with the data channel
// "oai-events" and an appsink per remote track. Packets in: send_opus -> appsrc -> RTP to
// the remote; remote RTP -> appsink -> play_remote -> playback queue. Events out: state
// changes, the data channel's opening and error messages, on the peer-event channel.
//
// The offer declares the audio's SSRC, stream and track and offers the MID and
// transport-wide sequence-number header extensions; outgoing RTP carries the ones the answer
// accepts. The transport is guarded (transport_guard.hpp: our ECDSA certificate, the check
// of the remote's, the first-byte gate); the connection state is derived in
// ConnectionMonitor from webrtcbin's own, that verdict, remote hang-ups and liveness. Every
// ending closes the data channel, ends the SCTP association and sends DTLS close_notify
// before the pipeline stops (transport_goodbye.hpp).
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
#include <gst/rtp/gstrtphdrext.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/clock.hpp"
#include "peer/connection_monitor.hpp"
#include "peer/dtls_certificate.hpp"
#include "peer/dtls_fingerprint.hpp"
#include "peer/dtls_tuning.hpp"
#include "peer/element_tree.hpp"
#include "peer/events_channel.hpp"
#include "peer/gst_handle.hpp"
#include "peer/opus_capability.hpp"
#include "peer/outgoing_timestamper.hpp"
#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"
#include "peer/remote_playback.hpp"
#include "peer/sdp_answer.hpp"
#include "peer/sdp_offer.hpp"
#include "peer/signal.hpp"
#include "peer/stream_priority.hpp"
#include "peer/transport_goodbye.hpp"
#include "peer/transport_guard.hpp"
#include "util/diagnostics.hpp"
#include "util/platform.hpp"
#include "util/realtime.hpp"

namespace varnel {
namespace {

constexpr std::chrono::seconds ICE_GATHERING_TIMEOUT{10};
constexpr std::chrono::milliseconds WATCH_PERIOD{250};
// How often libnice sends one connectivity check: once, failed if unanswered within its
// 500 ms timeout (RFC 8445's smallest RTO). libnice, controlling, nominates (regular
// nomination) once it has a valid host-host pair, two valid pairs, or no check in progress;
// behind a NAT the valid pair is peer-reflexive, so a candidate that hears the remote's checks
// but cannot answer them (a broken way out) kept a check in progress for as long as the
// remote kept checking it: 16.7 s with Chromium at libnice's three transmissions (2 s a
// check). Sent once, that check ends between the remote's retries (about 1 s apart on a pair
// for Chromium), and libnice nominates the pair that works: 0.8 s. A lost check on a working
// pair is made good as a browser does it, by the next check instead of a retransmission: the
// remote's next check on the pair triggers one (RFC 8445 7.3.1.4). A path slower than 500 ms
// round trip is no longer checked from this side.
constexpr guint ICE_CHECK_TRANSMISSIONS = 1;
// How long close() lets the data channel's closing reach the remote before stopping.
constexpr std::chrono::milliseconds CHANNEL_CLOSE_WAIT{500};
// How long close() waits for the association's ABORT, and then the close_notify, to go out;
// each usually takes a few milliseconds, longer only on a starved machine. With the
// channel's wait, the goodbye stays within the 2 s the session loop gives close().
constexpr std::chrono::milliseconds GOODBYE_STEP_WAIT{600};
constexpr const char* EVENTS_CHANNEL_LABEL = "oai-events";
constexpr GstClockTime PACKET_DURATION = 20 * GST_MSECOND;
// Packets waiting in the appsrc: room for the largest burst the session loop sends after a
// stall (its valve keeps that near 200 ms), twice over; beyond it the oldest are dropped.
constexpr guint64 SEND_QUEUE_PACKETS = 25;
// Packets a remote track's appsink holds while its playback thread is busy.
constexpr guint RECEIVE_QUEUE_PACKETS = 50;

// State shared by the peer, its threads and the stack's signal handlers.
struct PeerCore final : TransportGuard::Listener {
    PeerCore(Pipes p, PeerEventSender e) : pipes(std::move(p)), events(std::move(e)) {}

    const Pipes pipes;
    const PeerEventSender events;
    // Set once, right after the core is made; the guard holds the core only weakly.
    std::shared_ptr<TransportGuard> guard;

    // Connection state; the mutex keeps the state lines and events in order.
    std::mutex state_mutex;
    ConnectionMonitor monitor;
    std::atomic<bool> media_allowed{false};
    // Set once the peer is being torn down: state changes are no longer reported.
    std::atomic<bool> detached{false};

    // ICE gathering.
    std::mutex gathering_mutex;
    std::condition_variable gathering_cv;
    bool gathering_complete = false;

    // The data channel's association: up once the channel opened, down once the remote
    // ended it (the SCTP elements report an error then).
    std::atomic<bool> channel_opened{false};
    std::atomic<bool> association_lost{false};
    // The data channel's closing.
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
        media_allowed.store(monitor.media_allowed() && guard->trust() == Trust::Trusted,
                            std::memory_order_release);
    }

    template <class F>
    void update(F&& input) {
        std::lock_guard lock(state_mutex);
        apply(input(monitor));
    }

    // What the transport guard reports.
    void certificate_checked(bool matches) override {
        update([&](ConnectionMonitor& m) { return m.certificate_checked(matches, now_ms()); });
    }
    // DTLS connection closed or failed underneath: the remote said goodbye or broke off.
    void dtls_closed() override {
        update([](ConnectionMonitor& m) { return m.remote_closed(); });
    }
    void dtls_failed() override {
        update([](ConnectionMonitor& m) { return m.stack_state(PeerState::Failed, now_ms()); });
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
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) core.channel_opened.store(true);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return;
    {
        std::lock_guard lock(core.channel_mutex);
        core.channel_closed = true;
    }
    core.channel_cv.notify_all();
}

// webrtcbin puts a clocksync (sync on) at the head of each send path, which holds a buffer
// until the running time reaches its timestamp. Ours carry the microphone's own times, which
// run a little ahead of the pipeline clock whenever the microphone's clock does: held there,
// the packets would fall ever further behind. They leave as soon as they are pushed.
void on_webrtc_element_added(GstBin* /*bin*/, GstElement* element, gpointer /*data*/) {
    if (factory_name(element) == "clocksync") g_object_set(element, "sync", FALSE, nullptr);
}

// Every element webrtcbin adds, at any depth: the transport's elements get guarded.
void on_deep_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element,
                           gpointer data) {
    const CoreRef& core = *static_cast<CoreRef*>(data);
    TransportGuard::hook(core->guard, element);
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
            set_current_thread_name("varnel-playback");
            (void)make_current_thread_realtime();
            play_remote(std::move(sink), core->pipes, core->stopping);
            drop_current_thread_realtime();  // its id may come back for another thread
        });
}

// Runs on the thread that posts each message: a streaming thread that carries audio runs
// real-time while it serves its task (peer/stream_priority.hpp).
GstBusSyncReply on_bus_message_posted(GstBus* /*bus*/, GstMessage* message, gpointer /*data*/) {
    apply_stream_priority(message);
    return GST_BUS_PASS;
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
    using Peer::send_opus;
    Status send_opus(std::vector<std::uint8_t> packet, std::uint32_t lost_samples) override;
    void close() override;

private:
    void watch();
    void shut_down();
    void send_accepted_extensions(const std::vector<HeaderExtension>& accepted);
    std::string transport_certificate() const;

    CoreRef core_;
    gst::Element pipeline_;
    gst::Element webrtc_;
    gst::Element appsrc_;
    gst::Element payloader_;
    gst::GstHandle<GstWebRTCRTPTransceiver> transceiver_;
    gst::GstHandle<GstWebRTCDataChannel> channel_;
    // The audio section's MID, from the offer; the MID header extension carries it.
    std::string audio_mid_;
    // Where the process's list of SSL objects stood when this peer was built: its DTLS
    // connections come after it.
    std::uint64_t ssl_mark_ = 0;
    bool dtls_tuned_ = false;
    std::thread watcher_;
    std::atomic<bool> watching_{false};
    std::mutex close_mutex_;
    bool closed_ = false;

    // send_opus timing; only the caller's thread touches it.
    OutgoingTimestamper timestamper_;
};

Status WebRtcPeer::build() {
    ssl_mark_ = ssl_objects_created();
    // The SSRC our audio goes out with, declared in the offer. Random, so that two peers
    // on one transport do not collide (RFC 3550 8.1).
    const std::uint32_t ssrc = std::random_device{}();
    Result<gst::Caps> preferences = opus_codec_preferences(opus_capability(), ssrc);
    if (!preferences) return make_error(preferences.error());

    pipeline_ = gst::make_element("pipeline", "varnel-peer");
    webrtc_ = gst::make_element("webrtcbin");
    appsrc_ = gst::make_element("appsrc");
    payloader_ = gst::make_element("rtpopuspay");
    gst::Element& payloader = payloader_;
    if (!pipeline_ || !webrtc_ || !appsrc_ || !payloader) {
        return make_error("GStreamer elements missing (webrtcbin, appsrc or rtpopuspay)");
    }
    {
        gst::GstHandle<GstBus> bus(gst_element_get_bus(pipeline_.get()));
        gst_bus_set_sync_handler(bus.get(), on_bus_message_posted, nullptr, nullptr);
    }

    g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0,
                 nullptr);
    // Host candidates over UDP only: no UPnP discovery, no ICE-TCP. Each connectivity check
    // goes once (ICE_CHECK_TRANSMISSIONS).
    {
        GObject* ice = nullptr;
        g_object_get(webrtc_.get(), "ice-agent", &ice, nullptr);
        gst::GstHandle<GObject> ice_ref(ice);
        if (ice_ref) {
            g_object_set(ice_ref.get(), "ice-tcp", FALSE, nullptr);
            GObject* agent = nullptr;
            g_object_get(ice_ref.get(), "agent", &agent, nullptr);
            gst::GstHandle<GObject> agent_ref(agent);
            if (agent_ref) {
                g_object_set(agent_ref.get(), "upnp", FALSE, "stun-max-retransmissions", ICE_CHECK_TRANSMISSIONS,
                             nullptr);
            }
        }
    }

    gst::Caps opus_caps(gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0,
                                            "channels", G_TYPE_INT, 2, "rate", G_TYPE_INT, 48000,
                                            nullptr));
    g_object_set(appsrc_.get(), "caps", opus_caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE,
                 "do-timestamp", FALSE, "block", FALSE, "max-buffers", SEND_QUEUE_PACKETS,
                 "leaky-type", 2 /* GST_APP_LEAKY_TYPE_DOWNSTREAM: drop the oldest */, nullptr);
    // Header extensions are set from the answer (send_accepted_extensions), never from
    // what the offer proposed.
    g_object_set(payloader.get(), "pt", OPUS_PAYLOAD_TYPE, "ssrc", ssrc, "auto-header-extension",
                 FALSE, nullptr);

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
        transceiver_.reset(transceiver);
        if (!transceiver_) return make_error("webrtcbin gave no transceiver");
        g_object_set(transceiver_.get(), "codec-preferences", preferences->get(), "direction",
                     GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    }
    // The track's stream id; webrtcbin writes it into the offer's "a=ssrc ... msid:" line.
    g_object_set(sink_pad.get(), "msid", std::string(LOCAL_STREAM_ID).c_str(), nullptr);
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
    g_signal_connect(webrtc_.get(), "element-added", G_CALLBACK(on_webrtc_element_added), nullptr);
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
    if (!offer || !offer->sdp) return make_error("create-offer gave no offer");

    // The transport must present our own certificate, and the offer must name it by its
    // own fingerprint.
    Result<const char*> identity = dtls_identity_pem();
    if (!identity) return make_error(identity.error());
    std::optional<DtlsFingerprint> fingerprint = sha256_fingerprint(*identity);
    if (!fingerprint || transport_certificate() != certificate_part(*identity)) {
        return make_error("the DTLS transport does not use our certificate");
    }
    if (Status declared = declare_fingerprint(*offer->sdp, *fingerprint); !declared) {
        return make_error(declared.error());
    }
    Result<std::string> mid = declare_local_stream(*offer->sdp);
    if (!mid) return make_error(mid.error());
    audio_mid_ = std::move(mid).value();

    gst::Promise local_promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-local-description", offer.get(), local_promise.get());
    if (std::string error = promise_error(local_promise.get(), "set-local-description");
        !error.empty()) {
        return make_error(std::move(error));
    }
    // From here on the payloader sees no offered extensions, only the accepted ones.
    {
        GstCaps* offered = nullptr;
        g_object_get(transceiver_.get(), "codec-preferences", &offered, nullptr);
        gst::Caps owned(offered);
        if (owned) {
            gst::Caps plain = without_header_extensions(owned.get());
            g_object_set(transceiver_.get(), "codec-preferences", plain.get(), nullptr);
        }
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
    const auto applied = std::chrono::steady_clock::now();
    Result<gst::SdpMessage> parsed = parse_sdp_answer(sdp);
    if (!parsed) return make_error(parsed.error());
    std::vector<std::vector<DtlsFingerprint>> fingerprints = answer_fingerprints(*parsed.value());
    if (fingerprints.empty()) return make_error("answer has no media section in use");
    for (const auto& section : fingerprints) {
        if (section.empty()) return make_error("answer has no usable DTLS fingerprint");
    }
    // The transport's elements exist once the local description is set; hook any that the
    // element-added signal did not show.
    TransportGuard::hook(core_->guard, webrtc_.get());
    if (!core_->guard->fully_hooked()) return make_error("cannot watch the DTLS transport");
    core_->guard->expect_fingerprints(std::move(fingerprints));
    std::vector<HeaderExtension> accepted = accepted_send_extensions(*parsed.value());
    // The handshake starts once ICE connects, which needs the answer: tuned before it is set.
    // A later answer (refused below) finds them tuned already.
    if (tune_dtls_connections(ssl_mark_, applied) > 0) {
        dtls_tuned_ = true;
    } else if (!dtls_tuned_) {
        write_diagnostic("peer: the DTLS handshake keeps OpenSSL's datagram size and timer");
    }

    gst::SessionDescription answer(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, parsed.value().release()));
    gst::Promise promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-remote-description", answer.get(), promise.get());
    if (std::string error = promise_error(promise.get(), "set-remote-description");
        !error.empty()) {
        return make_error(std::move(error));
    }
    send_accepted_extensions(accepted);
    return {};
}

// The certificate (without any key) the audio's DTLS transport presents; with max-bundle
// the data channel shares that transport.
std::string WebRtcPeer::transport_certificate() const {
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(transceiver_.get(), "sender", &sender, nullptr);
    gst::GstHandle<GObject> sender_ref(G_OBJECT(sender));
    if (!sender_ref) return {};
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sender_ref.get(), "transport", &transport, nullptr);
    gst::GstHandle<GObject> transport_ref(G_OBJECT(transport));
    if (!transport_ref) return {};
    gchar* pem = nullptr;
    g_object_get(transport_ref.get(), "certificate", &pem, nullptr);
    gst::String owned(pem);
    std::string certificate = owned ? certificate_part(owned.get()) : std::string();
    // The text held the key as well; wipe the copy.
    if (owned) OPENSSL_cleanse(owned.get(), std::strlen(owned.get()));
    return certificate;
}

// Outgoing RTP carries exactly the header extensions the answer accepted, with the
// answer's ids: the MID and transport-wide sequence numbers, when accepted.
void WebRtcPeer::send_accepted_extensions(const std::vector<HeaderExtension>& accepted) {
    g_signal_emit_by_name(payloader_.get(), "clear-extensions");
    for (const HeaderExtension& extension : accepted) {
        if (extension.uri != MID_URI && extension.uri != TRANSPORT_CC_URI) continue;
        gst::GstHandle<GstRTPHeaderExtension> ext(
            gst_rtp_header_extension_create_from_uri(extension.uri.c_str()));
        if (!ext) {
            write_diagnostic("peer: no implementation of the header extension " + extension.uri);
            continue;
        }
        gst_rtp_header_extension_set_id(ext.get(), static_cast<guint>(extension.id));
        if (extension.uri == MID_URI) g_object_set(ext.get(), "mid", audio_mid_.c_str(), nullptr);
        g_signal_emit_by_name(payloader_.get(), "add-extension", ext.get());
    }
    // The payloader renegotiates its caps (which name the extensions) on its next packet.
    gst::Pad src(gst_element_get_static_pad(payloader_.get(), "src"));
    if (src) gst_pad_mark_reconfigure(src.get());
}

Status WebRtcPeer::send_opus(std::vector<std::uint8_t> packet, std::uint32_t lost_samples) {
    // Until the connection is up (and trusted), a packet is accepted and dropped.
    if (!core_->media_allowed.load(std::memory_order_acquire)) return {};

    // The first packet is anchored at the pipeline's running time; the rest count samples.
    GstClockTime now = 0;
    if (!timestamper_.anchored()) {
        now = GST_CLOCK_TIME_NONE;
        if (gst::GstHandle<GstClock> clock{gst_element_get_clock(pipeline_.get())}) {
            now = gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline_.get());
        }
        if (!GST_CLOCK_TIME_IS_VALID(now)) return {};
    }
    const OutgoingTimestamper::Stamp stamp = timestamper_.next(now, lost_samples);

    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_PTS(buffer) = stamp.pts_ns;
    GST_BUFFER_DTS(buffer) = stamp.pts_ns;
    GST_BUFFER_DURATION(buffer) = PACKET_DURATION;
    if (stamp.discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);

    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
    if (flow != GST_FLOW_OK) return make_error(std::string("push failed: ") + gst_flow_get_name(flow));
    return {};
}

void WebRtcPeer::watch() {
    set_current_thread_name("varnel-peer");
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
                core_->association_lost.store(true);
                core_->update([](ConnectionMonitor& m) { return m.remote_closed(); });
            } else {
                write_diagnostic(std::string("peer: ") +
                                 (error && error->message ? error->message : "pipeline error"));
            }
        }
        std::uint64_t last = core_->guard->last_heard_ms();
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

    // The goodbye, while the pipeline still runs: the data channel closes, then the SCTP
    // association ends and DTLS sends close_notify, so the remote sees the end at once
    // rather than when ICE consent runs out.
    GstWebRTCDataChannelState channel_state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    if (channel_) g_object_get(channel_.get(), "ready-state", &channel_state, nullptr);
    if (channel_state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(channel_.get());
        std::unique_lock channel_lock(core_->channel_mutex);
        core_->channel_cv.wait_for(channel_lock, CHANNEL_CLOSE_WAIT,
                                   [&] { return core_->channel_closed; });
    }
    if (webrtc_) {
        const GoodbyeSteps steps{.end_association = core_->channel_opened && !core_->association_lost,
                                 .close_dtls = core_->guard->trust() == Trust::Trusted};
        const GoodbyeSent sent = say_goodbye(webrtc_.get(), steps, GOODBYE_STEP_WAIT);
        // A remote that has not said goodbye itself learns of our end only from these; without
        // them it waits for ICE consent to run out.
        if (!sent.remote_closed_first) {
            if (steps.end_association && !sent.association_ended) {
                write_diagnostic("peer: the association's ABORT did not go out");
            }
            if (steps.close_dtls && !sent.close_notify) write_diagnostic("peer: DTLS close_notify did not go out");
        }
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
    Result<const char*> identity = dtls_identity_pem();
    if (!identity) return make_error(identity.error());
    auto core = std::make_shared<PeerCore>(std::move(pipes), std::move(events));
    core->guard = std::make_shared<TransportGuard>(*identity, std::weak_ptr<TransportGuard::Listener>(core));
    auto peer = std::make_unique<WebRtcPeer>(std::move(core));
    if (Status built = peer->build(); !built) return make_error(built.error());
    return std::unique_ptr<Peer>(std::move(peer));
}

}  // namespace varnel
