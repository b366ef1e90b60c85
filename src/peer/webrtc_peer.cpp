// WebRtcPeer: the Peer on GStreamer's webrtcbin, put together from its layers.
//
// - PeerPipeline (peer_pipeline.hpp): the pipeline and webrtcbin, the bus and element hooks.
// - Signalling (signalling.hpp): the offer, the answer and what it lets us send.
// - SendPath (send_path.hpp): send_opus pushes each packet from the caller's thread to the
//   wire.
// - ReceiveTap (receive_tap.hpp): the remote's RTP, taken before the jitter buffer, into the
//   playback queue on the streaming thread that carries it.
// - ConnectionState (connection_state.hpp) and the transport guard (transport_guard.hpp): the
//   state the session sees, derived from webrtcbin's own, the remote certificate's verdict,
//   remote hang-ups and liveness.
// - EventsChannel (events_channel.hpp): the "oai-events" data channel and its watcher.
// - PeerWatch (peer_watch.hpp): the "varnel-peer" thread: liveness and the speaker's lines.
// Every ending closes the data channel, ends the SCTP association and sends DTLS close_notify
// before the pipeline stops (transport_goodbye.hpp).
//
// Threads: the caller's (the session loop) makes the offer, applies the answer, sends and
// closes; "varnel-peer" watches; the stack's own threads run the hooks, which hold the shared
// parts (PeerHooks) for as long as they may run.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "peer/connection_state.hpp"
#include "peer/dtls_certificate.hpp"
#include "peer/dtls_tuning.hpp"
#include "peer/events_channel.hpp"
#include "peer/opus_capability.hpp"
#include "peer/peer.hpp"
#include "peer/peer_pipeline.hpp"
#include "peer/peer_stack.hpp"
#include "peer/peer_watch.hpp"
#include "peer/receive_tap.hpp"
#include "peer/remote_loss.hpp"
#include "peer/sdp_offer.hpp"
#include "peer/send_path.hpp"
#include "peer/signal.hpp"
#include "peer/signalling.hpp"
#include "peer/transport_goodbye.hpp"
#include "peer/transport_guard.hpp"
#include "util/diagnostics.hpp"

namespace varnel {
namespace {

constexpr const char* EVENTS_CHANNEL_LABEL = "oai-events";
// How long close() lets the data channel's closing reach the remote before stopping.
constexpr std::chrono::milliseconds CHANNEL_CLOSE_WAIT{500};
// How long close() waits for the association's ABORT, and then the close_notify, to go out;
// each usually takes a few milliseconds, longer only on a starved machine. With the
// channel's wait, the goodbye stays within the 2 s the session loop gives close().
constexpr std::chrono::milliseconds GOODBYE_STEP_WAIT{600};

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

// What the stack's threads reach through the pipeline's hooks.
struct PeerHooks final : PipelineListener {
    std::shared_ptr<ConnectionState> state;
    std::shared_ptr<TransportGuard> guard;
    std::shared_ptr<ReceiveTap> tap;
    // The remote ended the data channel's association (the SCTP elements report an error).
    std::atomic<bool> association_lost{false};

    void element_added(GstElement* element) override {
        TransportGuard::hook(guard, element);
        ReceiveTap::hook(tap, element);
    }
    void pipeline_error(const std::string& source, const std::string& message) override {
        if (source == "sctpenc" || source == "sctpdec") {
            // The association aborts when the remote closes its connection.
            association_lost.store(true);
            state->remote_closed();
        } else {
            write_diagnostic("peer: " + message);
        }
    }
};

void on_connection_state(GstElement* webrtc, GParamSpec* /*pspec*/, gpointer data) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    (*static_cast<std::shared_ptr<ConnectionState>*>(data))->stack_state(to_peer_state(state));
}

class WebRtcPeer final : public Peer {
public:
    WebRtcPeer(std::shared_ptr<PeerHooks> hooks, PeerPipeline pipeline, Signalling signalling, SendPath send,
               EventsChannel channel, std::shared_ptr<const PlayoutReport> report)
        : hooks_(std::move(hooks)),
          pipeline_(std::move(pipeline)),
          signalling_(std::move(signalling)),
          send_(std::move(send)),
          channel_(std::move(channel)),
          watch_(hooks_->state, hooks_->guard, std::move(report)) {}
    ~WebRtcPeer() override { shut_down(); }

    Result<std::string> create_offer() override { return signalling_.create_offer(); }

    Result<OpusSendTerms> apply_answer(std::string sdp) override {
        Result<AnswerTerms> terms = signalling_.apply_answer(sdp);
        if (!terms) return make_error(terms.error());
        send_.use_extensions(terms->send_extensions, signalling_.audio_mid());
        return terms->opus;
    }

    using Peer::send_opus;
    Status send_opus(std::vector<std::uint8_t> packet, std::uint32_t lost_samples) override {
        // Until the connection is up (and trusted), a packet is accepted and dropped.
        if (!hooks_->state->media_allowed()) return {};
        return send_.send(packet, lost_samples);
    }

    void close() override {
        hooks_->state->local_close();
        shut_down();
    }

private:
    void shut_down();

    std::shared_ptr<PeerHooks> hooks_;
    PeerPipeline pipeline_;
    Signalling signalling_;
    SendPath send_;
    EventsChannel channel_;
    PeerWatch watch_;
    // close() and the destructor never overlap: the owner holds the peer while it closes.
    bool shut_down_ = false;
};

void WebRtcPeer::shut_down() {
    if (shut_down_) return;
    shut_down_ = true;
    // What the teardown itself causes (DTLS closing, say) is not the remote's doing.
    hooks_->state->detach();
    send_.stop();

    // The goodbye, while the pipeline still runs: the data channel closes, then the SCTP
    // association ends and DTLS sends close_notify, so the remote sees the end at once rather
    // than when ICE consent runs out.
    channel_.close_and_wait(CHANNEL_CLOSE_WAIT);
    const GoodbyeSteps steps{.end_association = channel_.opened() && !hooks_->association_lost,
                             .close_dtls = hooks_->guard->trust() == Trust::Trusted};
    const GoodbyeSent sent = say_goodbye(pipeline_.webrtc(), steps, GOODBYE_STEP_WAIT);
    // A remote that has not said goodbye itself learns of our end only from these; without
    // them it waits for ICE consent to run out.
    if (!sent.remote_closed_first) {
        if (steps.end_association && !sent.association_ended) {
            write_diagnostic("peer: the association's ABORT did not go out");
        }
        if (steps.close_dtls && !sent.close_notify) write_diagnostic("peer: DTLS close_notify did not go out");
    }
    pipeline_.stop();
    // The remote track has ended: the speaker's last lines.
    watch_.finish(hooks_->tap->received());
}

Result<std::unique_ptr<Peer>> build_peer(Pipes pipes, PeerEventSender events) {
    const std::uint64_t ssl_mark = ssl_objects_created();
    Result<const char*> identity = dtls_identity_pem();
    if (!identity) return make_error(identity.error());
    // The SSRC our audio goes out with, declared in the offer. Random, so that two peers on
    // one transport do not collide (RFC 3550 8.1).
    const std::uint32_t ssrc = std::random_device{}();
    Result<gst::Caps> preferences = opus_codec_preferences(opus_capability(), ssrc);
    if (!preferences) return make_error(preferences.error());

    auto hooks = std::make_shared<PeerHooks>();
    hooks->state = std::make_shared<ConnectionState>(events);
    hooks->guard = std::make_shared<TransportGuard>(*identity, std::weak_ptr<TransportGuard::Listener>(hooks->state));
    hooks->tap = std::make_shared<ReceiveTap>(pipes.playback);

    Result<PeerPipeline> pipeline = PeerPipeline::create(hooks);
    if (!pipeline) return make_error(pipeline.error());
    // The remote's reports on our audio's loss, as PeerRemoteLoss events (remote_loss.hpp).
    watch_remote_loss(pipeline->webrtc(), ssrc, events);
    Result<AudioTransceiver> audio =
        pipeline->add_audio_transceiver(preferences->get(), std::string(LOCAL_STREAM_ID));
    if (!audio) return make_error(audio.error());
    Result<SendPath> send = SendPath::create(pipeline->pipeline(), audio->sink.get(), ssrc);
    if (!send) return make_error(send.error());
    Signalling signalling(pipeline->webrtc(), audio->transceiver.get(), hooks->guard, ssl_mark);
    connect_owned(pipeline->webrtc(), "notify::connection-state", G_CALLBACK(on_connection_state),
                  std::make_unique<std::shared_ptr<ConnectionState>>(hooks->state));

    if (Status started = pipeline->start(); !started) return make_error(started.error());
    Result<gst::GstHandle<GstWebRTCDataChannel>> channel = pipeline->create_data_channel(EVENTS_CHANNEL_LABEL);
    if (!channel) {
        pipeline->stop();
        return make_error(channel.error());
    }
    EventsChannel events_channel(std::move(channel).value(), std::move(events));
    return std::unique_ptr<Peer>(std::make_unique<WebRtcPeer>(std::move(hooks), std::move(pipeline).value(),
                                                              std::move(signalling), std::move(send).value(),
                                                              std::move(events_channel), pipes.playout_report));
}

}  // namespace

Result<std::unique_ptr<Peer>> create_peer(Pipes pipes, PeerEventSender events) {
    init_peer_stack();
    return build_peer(std::move(pipes), std::move(events));
}

}  // namespace varnel
