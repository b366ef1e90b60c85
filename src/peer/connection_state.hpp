// ConnectionState: the peer connection's state as the session sees it, and who may act on it.
//
// It owns the ConnectionMonitor (connection_monitor.hpp) behind one mutex and applies every
// change in order: a "varnel-live: peer connection state ..." line and, where the change
// carries one, a PeerEvent on the peer-event channel. Its inputs come from every side:
// webrtcbin's state notifications and the transport guard's verdicts (the stack's threads,
// through TransportGuard::Listener), a remote hang-up seen on the bus (the thread that posted
// it), the liveness watch (the peer's own thread) and our own close (the caller's thread).
// Out: media_allowed() for the send path (one atomic load per packet), and wait_for_change()
// for the peer's thread, which sleeps until the state changes or the next liveness check is
// due. Once detached (the peer is being torn down), nothing more is reported.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "peer/connection_monitor.hpp"
#include "peer/peer.hpp"
#include "peer/transport_guard.hpp"

namespace varnel {

class ConnectionState final : public TransportGuard::Listener {
public:
    explicit ConnectionState(PeerEventSender events) : events_(std::move(events)) {}

    // webrtcbin's own connection state.
    void stack_state(PeerState reported);
    // The association or the DTLS connection ended from the remote's side.
    void remote_closed();
    // The remote has gone silent for long enough (or is heard again): liveness.
    void check_activity(std::uint64_t now_ms, std::uint64_t last_heard_ms);
    // Our own close: "closed" is logged, no event is sent, and nothing is reported after it.
    void local_close();
    // Stops reporting without a change (the peer is torn down without close()).
    void detach();

    // TransportGuard::Listener
    void certificate_checked(bool matches) override;
    void dtls_closed() override { remote_closed(); }
    void dtls_failed() override;

    // Connected (or briefly silent) with a trusted remote: media may flow. Any thread.
    bool media_allowed() const { return media_allowed_.load(std::memory_order_acquire); }

    // Waits until a change is reported or the next liveness check is due (none while there is
    // nothing to watch), whichever comes first. False, at once, after end_waits().
    bool wait_for_change(std::uint64_t last_heard_ms);
    void end_waits();

private:
    template <class F>
    void update(F&& input);

    const PeerEventSender events_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;  // counts updates, for wait_for_change
    bool waits_ended_ = false;
    ConnectionMonitor monitor_;
    bool detached_ = false;
    std::atomic<bool> media_allowed_{false};
};

}  // namespace varnel
