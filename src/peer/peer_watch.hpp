// PeerWatch: the peer's own thread, "varnel-peer", which watches the remote's liveness and
// writes down what the speaker reports.
//
// It sleeps until the connection state changes or the next liveness check is due (5 s after
// the last packet heard while connected, every 250 ms while disconnected, never before the
// connection is up), then feeds ConnectionState the time of the last packet the transport
// guard saw, and writes any decode failure the speaker's output callback reported since. A
// call that goes well wakes it once every 5 s. finish() ends and joins it, writes the
// failures still unwritten and, when the remote's audio arrived, the speaker's summary.
// Made and finished on the caller's thread.
#pragma once

#include <memory>
#include <thread>

#include "audio/playout_report.hpp"
#include "peer/connection_state.hpp"
#include "peer/speaker_report.hpp"
#include "peer/transport_guard.hpp"

namespace varnel {

class PeerWatch {
public:
    PeerWatch(std::shared_ptr<ConnectionState> state, std::shared_ptr<const TransportGuard> guard,
              std::shared_ptr<const PlayoutReport> report);
    ~PeerWatch() { finish(false); }
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    // Ends the thread; then the speaker's remaining lines, and its summary if `write_summary`.
    // Only the first call does anything.
    void finish(bool write_summary);

private:
    void run();

    const std::shared_ptr<ConnectionState> state_;
    const std::shared_ptr<const TransportGuard> guard_;
    SpeakerReport speaker_;
    std::thread thread_;
};

}  // namespace varnel
