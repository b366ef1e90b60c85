// Signalling: the offer we make and the answer we take, on webrtcbin.
//
// create_offer() makes the offer, checks that the transport presents our own certificate,
// rewrites the offer's fingerprint to it and declares our stream (sdp_offer.hpp), sets it as
// the local description, waits for ICE gathering (at most 10 s) and returns the local
// description with every candidate. From then on the transceiver keeps only the codec, not the
// offered header extensions: the ones that go on the wire are the answer's.
//
// apply_answer() checks the answer before anything of it is applied (sdp_answer.hpp): its
// syntax, a usable DTLS fingerprint for every media section in use, which it hands to the
// transport guard; tunes the DTLS handshake of the connections made since the peer was begun
// (dtls_tuning.hpp: the handshake starts once ICE connects, which needs the answer); then sets
// it as the remote description. It returns what the answer lets us send (AnswerTerms), which
// the send path applies.
//
// Both run on the caller's thread and wait for webrtcbin's promises; gathering's progress is
// announced on a stack thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peer/gst_handle.hpp"
#include "peer/sdp_answer.hpp"
#include "peer/transport_guard.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace varnel {

// What the remote's answer lets our audio carry.
struct AnswerTerms {
    // The header extensions it accepts on our RTP, with its ids.
    std::vector<HeaderExtension> send_extensions;
    // What its fmtp for our Opus asks of the encoder (in-band FEC, bitrate, ...).
    OpusSendTerms opus;
};

class Signalling {
public:
    // `ssl_mark`: ssl_objects_created() before the peer's elements were made; its DTLS
    // connections come after it.
    Signalling(GstElement* webrtc, GstWebRTCRTPTransceiver* transceiver, std::shared_ptr<TransportGuard> guard,
               std::uint64_t ssl_mark);

    Result<std::string> create_offer();
    Result<AnswerTerms> apply_answer(std::string_view sdp);

    // The audio section's MID, from the offer; the MID header extension carries it.
    const std::string& audio_mid() const { return audio_mid_; }

private:
    bool wait_for_gathering();
    std::string transport_certificate() const;

    gst::Element webrtc_;
    gst::GstHandle<GstWebRTCRTPTransceiver> transceiver_;
    std::shared_ptr<TransportGuard> guard_;
    std::shared_ptr<Waker> gathering_;  // notified on every change of the gathering state
    std::string audio_mid_;
    std::uint64_t ssl_mark_;
    bool dtls_tuned_ = false;
};

}  // namespace varnel
