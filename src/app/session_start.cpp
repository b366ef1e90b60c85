/*
 * Builds the encoder, then the devices, then the peer and its offer, stopping at the first
 * failure; each failure releases what came before and returns its own close reason.
 */
#include "app/session_start.hpp"

#include <utility>

namespace varnel {

std::variant<SessionParts, StartFailure> start(AudioBackend& backend, const Pipes& pipes,
                                               Sender<AudioNotice> audio_notices, PeerEventSender peer_events,
                                               const PeerFactory& make_peer) {
    auto encoder = Encoder::create();
    // Nothing is open yet, so an encoder failure needs no cleanup.
    if (!encoder) return StartFailure{CloseReason::codec_error, encoder.error()};

    auto audio = backend.open(pipes, std::move(audio_notices));
    if (!audio) return StartFailure{CloseReason::audio_error, "audio: " + audio.error()};

    auto peer = make_peer(pipes, std::move(peer_events));
    if (!peer) {
        // The devices are released before returning, so a failed peer leaves no stream running.
        audio.value().reset();
        return StartFailure{CloseReason::peer_error, "peer: " + peer.error()};
    }

    auto offer = peer.value()->create_offer();
    if (!offer) {
        // Newest first: the peer, then the devices; the encoder goes with the frame.
        peer.value().reset();
        audio.value().reset();
        return StartFailure{CloseReason::offer_error, "offer: " + offer.error()};
    }

    // Every part is handed to the caller together with the offer text that the loop emits.
    return SessionParts{std::move(peer).value(), std::move(audio).value(),
                        std::move(encoder).value(), std::move(offer).value()};
}

}  // namespace varnel
