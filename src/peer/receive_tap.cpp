/*
 * Takes the remote's RTP packets off a pad through a probe, checks each Opus payload and pushes
 * the valid ones into the playback queue, dropping every packet so that nothing passes the pad.
 * hook() and attach() set the probe up, and on_packets() hands each buffer to take().
 */
#include "peer/receive_tap.hpp"

#include <gst/rtp/gstrtpbuffer.h>

#include <span>

#include "codec/opus_codec.hpp"
#include "peer/element_tree.hpp"
#include "peer/opus_capability.hpp"
#include "peer/speaker_report.hpp"
#include "util/diagnostics.hpp"

namespace varnel {
namespace {

using TapRef = std::shared_ptr<ReceiveTap>;

GstPadProbeReturn on_packets(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    // `data` is the heap TapRef made in attach(); it holds the tap for as long as the probe
    // exists.
    ReceiveTap& tap = **static_cast<TapRef*>(data);
    // Every packet of one buffer list gets the same arrival time.
    const Instant arrival = PlayoutClock::now();
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        tap.take(GST_PAD_PROBE_INFO_BUFFER(info), arrival);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) tap.take(gst_buffer_list_get(list, i), arrival);
    }
    // Dropping the packet keeps it from the jitter buffer and everything after it.
    return GST_PAD_PROBE_DROP;
}

}  // namespace

void ReceiveTap::attach(const TapRef& tap, GstPad* pad) {
    // The destroy callback deletes this TapRef when the probe goes, which releases this hold on
    // the tap.
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_packets, new TapRef(tap), [](gpointer data) { delete static_cast<TapRef*>(data); });
}

void ReceiveTap::hook(const TapRef& tap, GstElement* element) {
    // hook() is called for every element added, so any other element is ignored here.
    if (factory_name(element) != "rtpjitterbuffer") return;
    gst::Pad sink(gst_element_get_static_pad(element, "sink"));
    if (sink) attach(tap, sink.get());
}

void ReceiveTap::take(GstBuffer* packet, Instant arrival) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // A buffer that cannot be mapped as RTP is skipped without a diagnostic.
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return;
    const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                                gst_rtp_buffer_get_payload_len(&rtp));
    // Padding-only packets carry no audio; libopus would conceal 120 ms for them.
    if (gst_rtp_buffer_get_payload_type(&rtp) == OPUS_PAYLOAD_TYPE && !payload.empty()) {
        // A payload that packet_samples rejects is reported with its code and never queued.
        if (const DecodeResult samples = Decoder::packet_samples(payload); !samples) {
            write_diagnostic(opus_failure_line(samples.code()));
        } else {
            // Relaxed: only the flag itself is read, and no other data is published through it.
            received_.store(true, std::memory_order_relaxed);
            (void)queue_->push(gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
                               gst_rtp_buffer_get_ssrc(&rtp), arrival, payload);
        }
    }
    // Reached on every path after a successful map.
    gst_rtp_buffer_unmap(&rtp);
}

}  // namespace varnel
