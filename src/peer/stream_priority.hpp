// Real-time priority for the GStreamer streaming threads that carry audio.
//
// GStreamer runs each element's task (a source, a queue, the jitter buffer, the DTLS encoder)
// on a thread from a shared pool, and announces it on the bus as a stream-status message: ENTER
// on that thread as the task starts, LEAVE as it ends and the thread goes back to the pool,
// where it may serve any other task later. So the thread raises itself on ENTER when its task
// carries audio, and drops back to normal scheduling on LEAVE.
//
// The tasks that carry audio: every task of the RTP, ICE and DTLS path (the ICE receive thread
// and the queue after it, the jitter buffer, the DTLS encoder, which sends the SRTP packets,
// and our own source). Not the data channel's: the SCTP encoder and decoder and the source
// webrtcbin makes for each channel.
#pragma once

#include <gst/gst.h>

namespace varnel {

// True when the task of this element, announced by stream-status, carries audio.
bool task_carries_audio(GstElement* owner);

// From the bus's sync handler, on the thread that posts the message: applies a stream-status
// message to the posting thread; other messages are ignored.
void apply_stream_priority(GstMessage* message);

}  // namespace varnel
