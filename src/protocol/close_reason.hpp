// CloseReason: why a session ended, carried by the "closed" event that is always the last one.
//
// The session loop sets it: from a command or the end of standard input, from a failed start
// (session_start.hpp), from a rejected answer, or from the peer's Closed event (the connection
// failed, or the remote hung up). close_reason_text gives its wire word; pure, any thread.
#pragma once

#include <string_view>

namespace varnel {

enum class CloseReason {
    stop,             // the parent sent "stop"
    stdin_eof,        // standard input ended
    answer_rejected,  // the answer could not be applied
    peer_failed,      // the connection failed
    peer_closed,      // the remote hung up
    codec_error,      // the session start could not make the encoder,
    audio_error,      // ... open the devices,
    peer_error,       // ... build the peer,
    offer_error,      // ... or make the offer
};

// The reason as "closed" spells it: "stop", "stdin_eof", "answer_rejected", "peer_failed",
// "peer_closed", "codec_error", "audio_error", "peer_error", "offer_error".
std::string_view close_reason_text(CloseReason reason);

}  // namespace varnel
