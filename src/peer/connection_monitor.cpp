/*
 * Derives the session's view of the peer from the stack's reports, certificate verdicts, packet
 * times and hang-ups. Every public input builds a fresh Changes list, and every state move goes
 * through move_to, which drops repeats, so each input returns only the transitions it really
 * caused. maybe_connect is the one path into Connected from New or Connecting: it needs both the
 * stack's connected report and a matching certificate. Once Failed or Closed, the only step left
 * is Failed to Closed.
 */
#include "peer/connection_monitor.hpp"

namespace varnel {

std::string_view peer_state_text(PeerState state) {
    switch (state) {
        case PeerState::New: return "new";
        case PeerState::Connecting: return "connecting";
        case PeerState::Connected: return "connected";
        case PeerState::Disconnected: return "disconnected";
        case PeerState::Failed: return "failed";
        case PeerState::Closed: return "closed";
    }
    // Reached only for a value outside the enumerators.
    return "new";
}

void ConnectionMonitor::move_to(Changes& out, PeerState next, bool with_event) {
    // A repeated state adds neither a change nor an event, so duplicate stack reports do nothing.
    if (state_ == next) return;
    state_ = next;
    // Made in place: moving a PeerEvent into the change draws a false -Wmaybe-uninitialized
    // from g++ 12.
    std::optional<PeerEvent>& event = out.emplace_back(StateChange{next, std::nullopt}).event;
    // Only Connected, Failed and Closed carry an event; Connecting and Disconnected are changes
    // without one, and local_close passes false so that even Closed stays silent.
    if (!with_event) return;
    switch (next) {
        case PeerState::Connected: event.emplace(PeerConnected{}); break;
        case PeerState::Failed: event.emplace(PeerClosed{CloseReason::peer_failed}); break;
        case PeerState::Closed: event.emplace(PeerClosed{CloseReason::peer_closed}); break;
        default: break;
    }
}

void ConnectionMonitor::maybe_connect(Changes& out, std::uint64_t now_ms) {
    // Connecting clears stack_connected_, so after a renewed handshake the stack must report
    // connected again before this can succeed.
    if (terminal() || !stack_connected_ || certificate_ != Certificate::Matches) return;
    if (state_ == PeerState::New || state_ == PeerState::Connecting) {
        // The liveness clock starts here: check_activity and next_activity_check treat any packet
        // older than this moment as if it came now.
        connected_at_ms_ = now_ms;
        move_to(out, PeerState::Connected);
    }
}

ConnectionMonitor::Changes ConnectionMonitor::stack_state(PeerState reported,
                                                         std::uint64_t now_ms) {
    Changes out;
    if (terminal()) {
        // After failing, only a close still counts.
        if (state_ == PeerState::Failed && reported == PeerState::Closed) {
            move_to(out, PeerState::Closed);
        }
        return out;
    }
    switch (reported) {
        case PeerState::New: break;
        case PeerState::Connecting:
            stack_connected_ = false;
            if (state_ == PeerState::New) move_to(out, PeerState::Connecting);
            break;
        case PeerState::Connected:
            stack_connected_ = true;
            // The stack reports connected only after the DTLS handshake, and the
            // certificate is checked during the handshake: no verdict by now means the
            // check never ran, and an unchecked remote is not trusted.
            if (certificate_ == Certificate::Unchecked) {
                move_to(out, PeerState::Failed);
            } else {
                maybe_connect(out, now_ms);
            }
            break;
        case PeerState::Disconnected:
            // A stack disconnect before the connection came up, or while already disconnected,
            // changes nothing.
            if (state_ == PeerState::Connected) move_to(out, PeerState::Disconnected);
            break;
        case PeerState::Failed:
        case PeerState::Closed: move_to(out, reported); break;
    }
    return out;
}

ConnectionMonitor::Changes ConnectionMonitor::certificate_checked(bool matches,
                                                                 std::uint64_t now_ms) {
    Changes out;
    if (terminal()) return out;
    if (!matches) {
        certificate_ = Certificate::Mismatch;
        move_to(out, PeerState::Failed);
        return out;
    }
    // A match never overrides an earlier verdict; maybe_connect then connects only if the stack
    // has already reported connected.
    if (certificate_ == Certificate::Unchecked) certificate_ = Certificate::Matches;
    maybe_connect(out, now_ms);
    return out;
}

ConnectionMonitor::Changes ConnectionMonitor::check_activity(std::uint64_t now_ms,
                                                            std::uint64_t last_packet_ms) {
    Changes out;
    if (!media_allowed()) return out;
    // Packets from before the connection came up do not count as silence.
    const std::uint64_t last = last_packet_ms > connected_at_ms_ ? last_packet_ms : connected_at_ms_;
    // Example: connected_at_ms_ 10000, last packet 9000 and now 16000 give last 10000 and silent
    // 6000, so Disconnected; a clock behind last gives 0.
    const std::uint64_t silent = now_ms > last ? now_ms - last : 0;
    // Checked longest first, so 31 s of silence while Connected goes straight to Failed without a
    // Disconnected step.
    if (silent >= FAILED_AFTER_MS) {
        move_to(out, PeerState::Failed);
    } else if (silent >= DISCONNECTED_AFTER_MS) {
        move_to(out, PeerState::Disconnected);
    } else if (state_ == PeerState::Disconnected) {
        move_to(out, PeerState::Connected);
    }
    return out;
}

std::optional<std::uint64_t> ConnectionMonitor::next_activity_check(std::uint64_t now_ms,
                                                                    std::uint64_t last_packet_ms) const {
    if (!media_allowed()) return std::nullopt;
    const std::uint64_t last = last_packet_ms > connected_at_ms_ ? last_packet_ms : connected_at_ms_;
    // While connected the next limit is the disconnect time, which may already lie in the past.
    if (state_ == PeerState::Connected) return last + DISCONNECTED_AFTER_MS;
    const std::uint64_t failed_at = last + FAILED_AFTER_MS;
    const std::uint64_t poll_at = now_ms + SILENCE_POLL_MS;
    // Example: last 10000 and now 16000 give min(40000, 16250), so the next look is at 16250.
    return failed_at < poll_at ? failed_at : poll_at;
}

ConnectionMonitor::Changes ConnectionMonitor::remote_closed() {
    Changes out;
    move_to(out, PeerState::Closed);
    return out;
}

ConnectionMonitor::Changes ConnectionMonitor::local_close() {
    Changes out;
    move_to(out, PeerState::Closed, /*with_event=*/false);
    return out;
}

}  // namespace varnel
