/*
 * Maps each CloseReason to the word the "closed" event carries, with one switch whose cases return
 * string literals, so the returned view never dangles; the return after the switch is what a value
 * outside the enum gets.
 */
#include "protocol/close_reason.hpp"

namespace varnel {

std::string_view close_reason_text(CloseReason reason) {
    switch (reason) {
        case CloseReason::stop: return "stop";
        case CloseReason::stdin_eof: return "stdin_eof";
        case CloseReason::answer_rejected: return "answer_rejected";
        case CloseReason::peer_failed: return "peer_failed";
        case CloseReason::peer_closed: return "peer_closed";
        case CloseReason::codec_error: return "codec_error";
        case CloseReason::audio_error: return "audio_error";
        case CloseReason::peer_error: return "peer_error";
        case CloseReason::offer_error: return "offer_error";
    }
    return "stop";  // not reached: the switch names every reason
}

}  // namespace varnel
