// start: builds what a voice session needs when the parent sends "offer" — the Opus encoder,
// the running audio devices, the WebRTC peer and the local SDP offer, in that order. On a
// failure it releases what it built, newest first, and names the reason for "closed".
// Runs on the session loop's thread; opening the devices blocks it until they run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "audio/audio_backend.hpp"
#include "audio/pipes.hpp"
#include "codec/opus_codec.hpp"
#include "peer/peer.hpp"
#include "protocol/close_reason.hpp"
#include "util/result.hpp"

namespace varnel {

using PeerFactory = std::function<Result<std::unique_ptr<Peer>>(Pipes, PeerEventSender)>;

struct SessionParts {
    std::unique_ptr<Peer> peer;
    std::unique_ptr<AudioHandle> audio;
    Encoder encoder;
    std::string offer_sdp;
};

struct StartFailure {
    CloseReason reason;   // codec_error, audio_error, peer_error or offer_error
    std::string message;  // emitted as the "error" event before "closed"
};

// `audio_notices` goes to the audio backend, which tells the session about the devices on it.
std::variant<SessionParts, StartFailure> start(AudioBackend& backend, const Pipes& pipes,
                                               Sender<AudioNotice> audio_notices, PeerEventSender peer_events,
                                               const PeerFactory& make_peer);

}  // namespace varnel
