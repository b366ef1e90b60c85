// The peer connection's state as the session sees it, derived from what the stack reports.
//
// webrtcbin reports new, connecting and connected, but never disconnected, failed or
// closed, and it trusts any DTLS certificate. So the state is derived here from the
// observations fed in: the stack's own state, the verdict on the remote certificate, the
// time of the last packet received from the remote, a remote hang-up, and our own close.
// Every input returns the changes it caused, in order; each change carries the PeerEvent
// the session loop must see, if any. Not synchronised: the owner serialises the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "peer/peer.hpp"

namespace varnel {

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_state_text(PeerState state);

// Without a packet from the remote for this long a connection counts as disconnected,
// and as failed after the longer time.
inline constexpr std::uint64_t DISCONNECTED_AFTER_MS = 5000;
inline constexpr std::uint64_t FAILED_AFTER_MS = 30000;
// While disconnected, how often to look whether the remote is heard again.
inline constexpr std::uint64_t SILENCE_POLL_MS = 250;

struct StateChange {
    PeerState state;
    std::optional<PeerEvent> event;
};

class ConnectionMonitor {
public:
    using Changes = std::vector<StateChange>;

    // The stack's connection state. Connected counts only once the certificate matched.
    Changes stack_state(PeerState reported, std::uint64_t now_ms);
    // The remote's DTLS certificate against the answer's fingerprint; a mismatch fails.
    Changes certificate_checked(bool matches, std::uint64_t now_ms);
    // Liveness: called with the time of the last packet from the remote, at the latest when
    // next_activity_check() says.
    Changes check_activity(std::uint64_t now_ms, std::uint64_t last_packet_ms);
    // When check_activity() could next change the state, given the last packet so far: the
    // moment the silence would reach the next limit, or while disconnected SILENCE_POLL_MS
    // from now (a packet ends that state, and packets are not announced). None while there
    // is no connection to watch.
    std::optional<std::uint64_t> next_activity_check(std::uint64_t now_ms, std::uint64_t last_packet_ms) const;
    // The remote hung up (association aborted, DTLS closed): closed, peer_closed.
    Changes remote_closed();
    // Our own close: closed, without an event (the session is already ending).
    Changes local_close();

    PeerState state() const { return state_; }
    // True while media may flow: connected (or briefly silent) with a trusted certificate.
    bool media_allowed() const {
        return state_ == PeerState::Connected || state_ == PeerState::Disconnected;
    }

private:
    enum class Certificate { Unchecked, Matches, Mismatch };

    void move_to(Changes& out, PeerState next, bool with_event = true);
    void maybe_connect(Changes& out, std::uint64_t now_ms);
    bool terminal() const { return state_ == PeerState::Failed || state_ == PeerState::Closed; }

    PeerState state_ = PeerState::New;
    bool stack_connected_ = false;
    Certificate certificate_ = Certificate::Unchecked;
    std::uint64_t connected_at_ms_ = 0;
};

}  // namespace varnel
