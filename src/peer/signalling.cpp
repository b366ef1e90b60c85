/*
 * Builds the local SDP offer and applies the remote answer by driving webrtcbin's action signals
 * and blocking on their promises. create_offer() must run first: it checks that the transport's
 * certificate is our own, writes its fingerprint into the offer, records the audio MID, sets the
 * local description and waits for ICE gathering. apply_answer() relies on that, because the
 * transport elements it hooks in the guard exist only once the local description is set. The
 * gathering Waker is shared with a signal handler on webrtcbin's threads, which bumps it on each
 * gathering-state change so the waiting caller re-checks.
 */
#include "peer/signalling.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "peer/dtls_certificate.hpp"
#include "peer/dtls_fingerprint.hpp"
#include "peer/dtls_tuning.hpp"
#include "peer/opus_capability.hpp"
#include "peer/peer_pipeline.hpp"
#include "peer/sdp_offer.hpp"
#include "peer/signal.hpp"
#include "util/diagnostics.hpp"

namespace varnel {
namespace {

// Deadline for wait_for_gathering(); if gathering is not complete 10 s after the wait starts,
// create_offer() fails with "ICE gathering timed out".
constexpr std::chrono::seconds ICE_GATHERING_TIMEOUT{10};

// Runs on whichever thread webrtcbin notifies from; it only wakes the waiter, which reads the
// state itself, so the handler needs no other access to Signalling.
void on_gathering_state(GstElement* /*webrtc*/, GParamSpec* /*pspec*/, gpointer data) {
    (*static_cast<std::shared_ptr<Waker>*>(data))->notify();
}

bool gathering_complete(GstElement* webrtc) {
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
}

// Waits for webrtcbin's reply; the error it gives, or "" on success.
std::string promise_error(GstPromise* promise, const char* what) {
    // Blocks the caller until webrtcbin replies; an interrupted or expired promise becomes "<what>
    // was interrupted" without reading any reply.
    GstPromiseResult result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) return std::string(what) + " was interrupted";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        // The handle takes ownership of the GError that gst_structure_get copied out; with no
        // message the text falls back, e.g. "create-offer failed".
        gst::ErrorHandle owned(error);
        return owned && owned->message ? owned->message : std::string(what) + " failed";
    }
    // Empty means success, so callers test with empty() and pass any other text on unchanged.
    return {};
}

}  // namespace

Signalling::Signalling(GstElement* webrtc, GstWebRTCRTPTransceiver* transceiver, std::shared_ptr<TransportGuard> guard,
                       std::uint64_t ssl_mark)
    : webrtc_(gst::ref_handle(webrtc)),
      transceiver_(gst::ref_handle(transceiver)),
      guard_(std::move(guard)),
      gathering_(std::make_shared<Waker>()),
      ssl_mark_(ssl_mark) {
    // The handler's data is a heap copy of the shared_ptr handed to connect_owned, so the Waker it
    // notifies is a separate reference from the member.
    connect_owned(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                  std::make_unique<std::shared_ptr<Waker>>(gathering_));
}

Result<std::string> Signalling::create_offer() {
    gst::Promise offer_promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "create-offer", nullptr, offer_promise.get());
    if (std::string error = promise_error(offer_promise.get(), "create-offer"); !error.empty()) {
        return make_error(std::move(error));
    }
    GstWebRTCSessionDescription* raw_offer = nullptr;
    gst_structure_get(gst_promise_get_reply(offer_promise.get()), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &raw_offer, nullptr);
    // Takes ownership of the description copied out of the reply; a reply without an "offer" field
    // leaves it null and is reported below.
    gst::SessionDescription offer(raw_offer);
    if (!offer || !offer->sdp) return make_error("create-offer gave no offer");

    // The transport must present our own certificate, and the offer must name it by its own
    // fingerprint.
    Result<const char*> identity = dtls_identity_pem();
    if (!identity) return make_error(identity.error());
    std::optional<DtlsFingerprint> fingerprint = sha256_fingerprint(*identity);
    // Both sides are reduced to the certificate part before comparing, so the key that the
    // transport's text also holds plays no part in the match.
    if (!fingerprint || transport_certificate() != certificate_part(*identity)) {
        return make_error("the DTLS transport does not use our certificate");
    }
    // The fingerprint is rewritten before set-local-description, so the description that is set
    // and later returned names the certificate just checked.
    if (Status declared = declare_fingerprint(*offer->sdp, *fingerprint); !declared) {
        return make_error(declared.error());
    }
    Result<std::string> mid = declare_local_stream(*offer->sdp);
    if (!mid) return make_error(mid.error());
    // The MID is stored as soon as it is declared, so it is already set even if a later step of
    // this call fails.
    audio_mid_ = std::move(mid).value();

    gst::Promise local_promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-local-description", offer.get(), local_promise.get());
    if (std::string error = promise_error(local_promise.get(), "set-local-description"); !error.empty()) {
        return make_error(std::move(error));
    }
    // From here on the payloader sees no offered extensions, only the accepted ones.
    {
        GstCaps* offered = nullptr;
        // g_object_get hands over a caps reference that the gst::Caps below frees; with no
        // preferences set, nothing is changed.
        g_object_get(transceiver_.get(), "codec-preferences", &offered, nullptr);
        gst::Caps owned(offered);
        if (owned) {
            gst::Caps plain = without_header_extensions(owned.get());
            g_object_set(transceiver_.get(), "codec-preferences", plain.get(), nullptr);
        }
    }

    // Gathering starts with set-local-description, so the wait comes after it; the text is then
    // read from the element's current local description, which carries the gathered candidates,
    // not from the offer built above.
    if (!wait_for_gathering()) return make_error("ICE gathering timed out");
    GstWebRTCSessionDescription* raw_local = nullptr;
    g_object_get(webrtc_.get(), "local-description", &raw_local, nullptr);
    gst::SessionDescription local(raw_local);
    if (!local || !local->sdp) return make_error("no local description");
    gst::String text(gst_sdp_message_as_text(local->sdp));
    return std::string(text.get());
}

bool Signalling::wait_for_gathering() {
    const auto deadline = std::chrono::steady_clock::now() + ICE_GATHERING_TIMEOUT;
    for (;;) {
        // The generation is read before the state is checked, so a change notified between the
        // check and the wait moves the generation past `seen` and is not waited out.
        const std::uint64_t seen = gathering_->generation();
        if (gathering_complete(webrtc_.get())) return true;
        // State is checked before the clock, so gathering that completes right at the deadline
        // still counts as success.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        gathering_->wait_until(seen, deadline);
    }
}

Result<AnswerTerms> Signalling::apply_answer(std::string_view sdp) {
    // Taken before parsing and passed to tune_dtls_connections() together with ssl_mark_.
    const auto applied = std::chrono::steady_clock::now();
    Result<gst::SdpMessage> parsed = parse_sdp_answer(sdp);
    if (!parsed) return make_error(parsed.error());
    // One inner list per media section in use; no sections fails, and any section with an empty
    // list fails the whole answer.
    std::vector<std::vector<DtlsFingerprint>> fingerprints = answer_fingerprints(*parsed.value());
    if (fingerprints.empty()) return make_error("answer has no media section in use");
    for (const auto& section : fingerprints) {
        if (section.empty()) return make_error("answer has no usable DTLS fingerprint");
    }
    // The transport's elements exist once the local description is set; hook any that the
    // element-added signal did not show.
    TransportGuard::hook(guard_, webrtc_.get());
    // hook() skips elements it has already marked, so calling it again here only adds what was
    // missed; at least one DTLS decoder, ICE source and ICE sink must be hooked.
    if (!guard_->fully_hooked()) return make_error("cannot watch the DTLS transport");
    // Stored before the remote description is set, so the certificate check during the handshake
    // compares against this answer's fingerprints.
    guard_->expect_fingerprints(std::move(fingerprints));
    // The checks start once the answer is set: how often each goes depends on the remote.
    set_ice_checks_for(webrtc_.get(), answer_is_ice_lite(*parsed.value()));
    // Read from the parsed message while `parsed` still owns it; release() below hands that
    // message to the session description.
    AnswerTerms terms{.send_extensions = accepted_send_extensions(*parsed.value()),
                      .opus = answer_opus_terms(*parsed.value())};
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
    if (std::string error = promise_error(promise.get(), "set-remote-description"); !error.empty()) {
        return make_error(std::move(error));
    }
    // Terms are returned only once webrtcbin has accepted the remote description.
    return terms;
}

// The certificate (without any key) the audio's DTLS transport presents; with max-bundle the
// data channel shares that transport.
std::string Signalling::transport_certificate() const {
    // Follows the transceiver to its sender, then to the sender's transport, holding an owned
    // reference at each step; a missing link gives an empty string.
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

}  // namespace varnel
