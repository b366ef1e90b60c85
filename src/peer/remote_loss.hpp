// The remote's reports on the audio we send: how much of it is lost on the way.
//
// The remote reports on each stream it receives in RTCP report blocks (RFC 3550, 6.4.1),
// inside its sender or receiver reports, every 1-5 s by stack. watch_remote_loss() hooks the
// RTP sessions webrtcbin makes, those that exist and those to come: a handler on the thread
// that already receives the RTCP (so no thread, timer or poll of its own) reads the
// "fraction lost" of each report about our SSRC and sends it on the peer-event channel as
// PeerRemoteLoss. reported_loss() is the reading itself. Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "peer/gst_handle.hpp"
#include "peer/peer.hpp"

namespace varnel {

// The fraction lost (0-1) of the last report block about `ssrc` in a compound RTCP packet;
// none when it has none, or is not valid RTCP.
std::optional<double> reported_loss(GstBuffer* rtcp, std::uint32_t ssrc);

// Reports about `ssrc` that arrive on `webrtcbin`'s RTP sessions go to `events` from now on,
// for as long as the element lives.
void watch_remote_loss(GstElement* webrtcbin, std::uint32_t ssrc, PeerEventSender events);

}  // namespace varnel
