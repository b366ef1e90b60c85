// Real-time priority for the GStreamer streaming threads that carry audio.
//
// GStreamer runs each element's task (a source, a queue, the jitter buffer, the DTLS encoder)
// on a thread from a shared pool, and announces it on the bus as a stream-status message: ENTER
// on that thread as the task starts, LEAVE as it ends and the thread goes back to the pool,
// where it may serve any other task later. So the thread raises itself on ENTER when its task
// carries audio, and drops back to normal scheduling on LEAVE.
//
// The tasks that carry audio: the ICE receive thread and webrtcbin's receive queue after it,
// which decrypts the remote's packets and hands them to the speaker (receive_tap.hpp). The
// audio we send has no task of its own: the session loop's thread pushes it to the wire
// (send_path.hpp). Not the data channel's tasks (the SCTP encoder and decoder, the source
// webrtcbin makes for each channel), not the DTLS encoder's, which sends only DTLS's own
// records (the handshake, the data channel), and not the jitter buffer's, which the receive
// tap leaves idle. Any other task (a pipeline of a test, say) counts as carrying audio.
#pragma once

#include <gst/gst.h>

namespace varnel {

// True when the task of this element, announced by stream-status, carries audio.
bool task_carries_audio(GstElement* owner);

// From the bus's sync handler, on the thread that posts the message: applies a stream-status
// message to the posting thread; other messages are ignored.
void apply_stream_priority(GstMessage* message);

}  // namespace varnel
