// Process-wide set-up of the WebRTC stack (GStreamer with webrtcbin).
//
// init_peer_stack() runs gst_init once per process, from whichever thread calls first. Before
// it, it turns GStreamer's registry off and afterwards loads the plugins a peer uses by file
// (stack_plugins.hpp), so the process never loads, scans or caches any other plugin; where one
// of those files cannot be found it leaves the registry to GStreamer and says so on standard
// error. It routes the libraries' logging: GLib warnings and GStreamer debug output are
// silenced, GLib criticals and errors become single "varnel-live: " lines (standard error is
// the helper's own).
//
// warm_up_peer_stack() starts a background thread that initialises the stack, makes the
// process's ECDSA certificate and builds one peer pipeline as a peer does (peer_pipeline.hpp,
// send_path.hpp), which runs the elements' one-time set-up, including the DTLS elements'
// RSA key generation (0.05-0.9 s; GStreamer 1.22 does it although our certificate is used),
// so an offer made a second later does not pay for it; it returns at once. Call it before
// any thread runs real-time: it fixes the scheduling GLib's shared thread pool gives its
// threads. A peer created meanwhile simply waits for the parts it needs.
// wait_for_peer_stack_warm_up() blocks until that work is done. The registry is turned off
// (an environment setting GStreamer reads) on the calling thread before either starts
// anything: call one of them before starting threads of your own. All are thread-safe and
// cheap after the first call; create_peer() calls init_peer_stack() itself.
#pragma once

namespace varnel {

void init_peer_stack();
void warm_up_peer_stack();
void wait_for_peer_stack_warm_up();

}  // namespace varnel
