// Process-wide set-up of the WebRTC stack (GStreamer with webrtcbin).
//
// init_peer_stack() runs gst_init once per process, from whichever thread calls first, and
// routes the libraries' logging: GLib warnings and GStreamer debug output are silenced,
// GLib criticals and errors become single "varnel-live: " lines (standard error is the
// helper's own). warm_up_peer_stack() starts a background thread that initialises the
// stack, makes the process's ECDSA certificate, loads the plugins a peer uses and lets the
// DTLS elements do their one-time RSA key generation (0.05-0.9 s; GStreamer 1.22 does it
// although our certificate is used), so an offer made a second later does not pay for it;
// it returns at once; called before any thread runs real-time (it fixes the scheduling GLib's
// shared thread pool gives its threads). A peer created meanwhile simply waits for the parts it
// needs. wait_for_peer_stack_warm_up() blocks until that work is done. All three are
// thread-safe and cheap after the first call; create_peer() calls init_peer_stack() itself.
#pragma once

namespace varnel {

void init_peer_stack();
void warm_up_peer_stack();
void wait_for_peer_stack_warm_up();

}  // namespace varnel
