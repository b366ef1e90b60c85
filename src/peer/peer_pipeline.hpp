// PeerPipeline: the GStreamer pipeline of one peer, with webrtcbin in it, and the hooks the
// rest of the peer hangs on it.
//
// It owns the pipeline "varnel-peer" and its webrtcbin (one bundled transport, host
// candidates over UDP only: no UPnP discovery, no ICE-TCP; no jitter-buffer latency, since the remote's audio is taken before that buffer). Its hooks,
// which run on the stack's threads:
// - the bus's sync handler, on the thread that posts each message: a streaming thread runs
//   real-time while it serves a task that carries audio (stream-status, stream_priority.hpp),
//   an error goes to the listener, and every message is then dropped, so that nothing queues
//   on a bus nobody pops;
// - every element webrtcbin adds, at any depth, goes to the listener (the transport guard and
//   the receive tap hook theirs); webrtcbin's clocksyncs are set not to sync (the send path
//   stamps packets with the microphone's own times, which may run ahead of the pipeline
//   clock, and they must leave when they are pushed).
// Built, started, stopped and queried on the caller's thread. Without a listener (the stack's
// warm-up) only the real-time and clocksync hooks are in place.
#pragma once

#include <memory>
#include <string>

#include "peer/gst_handle.hpp"
#include "util/result.hpp"

namespace varnel {

class PipelineListener {
public:
    virtual ~PipelineListener() = default;
    // An element webrtcbin (or a bin inside it) has just added; the thread that added it.
    virtual void element_added(GstElement* element) = 0;
    // An error posted on the bus by `source` (its factory name, "" if none); the posting thread.
    virtual void pipeline_error(const std::string& source, const std::string& message) = 0;
};

// The audio transceiver: the sink pad the send path feeds and the transceiver behind it.
struct AudioTransceiver {
    gst::Pad sink;
    gst::GstHandle<GstWebRTCRTPTransceiver> transceiver;
};

// How often each ICE connectivity check is sent, set by what the answer says the remote is:
// once to a full ICE agent, whose own checks trigger ours again; libnice's three times to an
// ICE-lite one, which never checks. Before the answer is applied (the checks start with it).
void set_ice_checks_for(GstElement* webrtc, bool remote_is_ice_lite);
// The current setting (tests).
guint ice_check_transmissions(GstElement* webrtc);

class PeerPipeline {
public:
    // The pipeline with webrtcbin in it, not yet started.
    static Result<PeerPipeline> create(std::shared_ptr<PipelineListener> listener);
    PeerPipeline(PeerPipeline&&) = default;
    PeerPipeline& operator=(PeerPipeline&&) = default;
    ~PeerPipeline() { stop(); }

    // The one audio transceiver: sends and receives, with `codec_preferences` as its only
    // codec and `stream_id` as its stream's id in the offer. Before start().
    Result<AudioTransceiver> add_audio_transceiver(const GstCaps* codec_preferences, const std::string& stream_id);
    Status start();
    // A data channel with no options (ordered, reliable, negotiated in band). After start().
    Result<gst::GstHandle<GstWebRTCDataChannel>> create_data_channel(const char* label);
    // To NULL: the streaming threads end. Safe to call more than once.
    void stop();

    GstElement* pipeline() const { return pipeline_.get(); }
    GstElement* webrtc() const { return webrtc_.get(); }

private:
    PeerPipeline() = default;

    gst::Element pipeline_;
    gst::Element webrtc_;
};

}  // namespace varnel
