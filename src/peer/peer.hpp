// Peer: the one WebRTC peer connection of a voice session.
//
// It carries one local Opus track (the microphone, fed by send_opus frame by frame), one data
// channel "oai-events" that is listened to and never written, and a playback task per remote
// track. What the stack reports through callbacks arrives as PeerEvent values on the
// peer-event channel the session loop reads, among them the loss the remote reports of our
// audio. The offer and answer travel through the parent; applying the answer tells what the
// remote asks of the Opus stream we send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/pipes.hpp"
#include "codec/opus_send_terms.hpp"
#include "protocol/close_reason.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace varnel {

struct PeerConnected {};
struct PeerDcOpen {};
struct PeerDcError {
    std::string message;
};
struct PeerClosed {
    CloseReason reason;  // peer_failed or peer_closed
};
// A receiver report of the remote about our audio: the share of our packets it lost since its
// previous report (RTCP "fraction lost", 0-1).
struct PeerRemoteLoss {
    double fraction;
};
using PeerEvent = std::variant<PeerConnected, PeerDcOpen, PeerDcError, PeerClosed, PeerRemoteLoss>;
using PeerEventSender = Sender<PeerEvent>;

class Peer {
public:
    virtual ~Peer() = default;

    // The local offer with every gathered candidate; at most 10 s of gathering.
    virtual Result<std::string> create_offer() = 0;
    // What the answer asks of the Opus stream we send (its fmtp for our payload type). Fails
    // with the stack's own description when the text is not a usable answer.
    virtual Result<OpusSendTerms> apply_answer(std::string sdp) = 0;
    // One 20 ms Opus packet of the microphone; `lost_samples` is the audio (48 kHz samples)
    // lost between the previous packet and this one, which its RTP timestamp skips.
    // Succeeds and sends nothing until the connection is up.
    virtual Status send_opus(std::vector<std::uint8_t> packet, std::uint32_t lost_samples) = 0;
    // A packet that follows the previous one with nothing lost between them.
    Status send_opus(std::vector<std::uint8_t> packet) { return send_opus(std::move(packet), 0); }
    // The connection's close operation; may block. The owner bounds the wait.
    virtual void close() = 0;
};

// Builds the real peer on the WebRTC stack.
Result<std::unique_ptr<Peer>> create_peer(Pipes pipes, PeerEventSender events);

}  // namespace varnel
