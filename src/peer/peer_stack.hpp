// Process-wide set-up of the WebRTC stack (GStreamer with webrtcbin).
//
// init_peer_stack() runs gst_init once per process, from whichever thread calls first, and
// routes the libraries' logging: GLib warnings and GStreamer debug output are silenced,
// GLib criticals and errors become single "varnel-live: " lines (standard error is the
// helper's own). warm_up_peer_stack() additionally loads the plugins a peer uses and has
// the DTLS elements generate the process's certificate, so the first offer does not pay for
// it; the process entry calls it on a background thread at start. Both are thread-safe and
// cheap after the first call; create_peer() calls init_peer_stack() itself.
#pragma once

namespace varnel {

void init_peer_stack();
void warm_up_peer_stack();

}  // namespace varnel
