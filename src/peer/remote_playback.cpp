#include "peer/remote_playback.hpp"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <span>
#include <string>

#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "dsp/rms.hpp"
#include "util/diagnostics.hpp"

namespace varnel {

void play_remote(gst::Element appsink, Pipes pipes, const std::atomic<bool>& stop) {
    GstAppSink* sink = GST_APP_SINK(appsink.get());
    Result<Decoder> decoder = Decoder::create();
    if (!decoder) {
        write_diagnostic(decoder.error());
        return;
    }
    const auto poll = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(PLAYBACK_POLL).count());

    while (!stop.load(std::memory_order_acquire)) {
        gst::Sample sample(gst_app_sink_try_pull_sample(sink, poll));
        if (!sample) {
            if (gst_app_sink_is_eos(sink)) return;
            continue;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (!buffer) continue;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) continue;
        std::span<const std::uint8_t> payload(
            static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
            gst_rtp_buffer_get_payload_len(&rtp));
        // Padding-only packets carry no audio; libopus would conceal 120 ms for them.
        if (payload.empty()) {
            gst_rtp_buffer_unmap(&rtp);
            continue;
        }
        Result<std::vector<std::int16_t>> pcm = decoder->decode(payload);
        gst_rtp_buffer_unmap(&rtp);
        if (!pcm) {
            write_diagnostic(pcm.error() + " (frame " + std::to_string(FRAME_SAMPLES) + ")");
            continue;
        }
        pipes.out_level->set(rms_i16(pcm.value()));
        pipes.playback->run_locked([&](SampleRing& ring) { ring.push_drop_oldest(pcm.value()); });
    }
}

}  // namespace varnel
