// The goodbye on the transport: the SCTP association ends and DTLS sends close_notify,
// before the pipeline stops.
//
// Stopping webrtcbin sends neither: its SCTP encoder drops the ABORT that closing the
// association produces, and its DTLS encoder sends close_notify only at end-of-stream,
// which never comes. say_goodbye() does both on the live pipeline, in order: it stops the
// SCTP decoder, which closes the association the two SCTP elements share with an ABORT
// (the association's socket lingers 0 s) that the still-running SCTP encoder passes down;
// once that packet has gone into the DTLS encoder, an end-of-stream there makes it send its
// close_notify alert; then it waits until the alert has gone into the ICE sink. Each of the
// two waits lasts at most `step_wait`.
//
// Runs on the caller's thread (the peer's shutdown); the probes it adds for the waits run
// on the streaming threads and are removed before it returns.
#pragma once

#include <chrono>

#include "peer/gst_handle.hpp"

namespace varnel {

struct GoodbyeSteps {
    bool end_association = false;  // the data channel's association is up
    bool close_dtls = false;       // the remote is trusted (a DTLS connection that is not
                                   // up, or failed, gets nothing)
};

struct GoodbyeSent {
    bool association_ended = false;  // the ABORT went into the DTLS encoder
    bool close_notify = false;       // the close_notify alert went into the ICE sink
    bool remote_closed_first = false;  // the remote's own DTLS alert came first (the
                                       // encoder then ends its stream ahead of our reply)
    bool operator==(const GoodbyeSent&) const = default;
};

GoodbyeSent say_goodbye(GstElement* webrtc, GoodbyeSteps steps, std::chrono::milliseconds step_wait);

}  // namespace varnel
