/*
 * Pulls RTP samples from an appsink, checks each Opus payload and pushes it into the playback
 * queue, and writes the output callback's decode failures as they accumulate. When audio was
 * queued, it ends with a one-line playout summary built by playout_summary().
 */
#include "peer/remote_playback.hpp"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstdio>
#include <span>
#include <string>

#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "util/diagnostics.hpp"

namespace varnel {

namespace {

std::string decode_failure_line(int code) {
    // FRAME_SAMPLES is appended so that each line shows the frame size in use.
    return DecodeResult::failure(code).message() + " (frame " + std::to_string(FRAME_SAMPLES) + ")";
}

// Decode failures the output callback met since the last look, one line each.
void report_decode_failures(const PlaybackQueue& queue, std::uint64_t& reported) {
    const std::uint64_t failures = queue.decode_failures();
    // Writes one line per failure since the last look; each line carries the queue's latest error
    // code.
    for (; reported < failures; ++reported) write_diagnostic(decode_failure_line(queue.last_decode_error()));
}

// At 48 kHz there are 48 samples per millisecond: 960 samples gives "20 ms", and integer division
// turns 50 into "1 ms".
std::string ms(std::uint64_t samples) { return std::to_string(samples / 48) + " ms"; }

}  // namespace

std::string playout_summary(const PlayoutTotals& t) {
    char decoded[32];
    // Seconds at 48 kHz to one decimal place: 72000 samples gives "1.5 s".
    std::snprintf(decoded, sizeof decoded, "%.1f s", static_cast<double>(t.decoded) / 48000.0);
    return std::string("speaker: ") + decoded + " decoded, " + ms(t.concealed) + " concealed, " + ms(t.recovered) +
           " rebuilt from FEC, " + ms(t.accelerated) + " shortened, " + ms(t.expanded) + " lengthened, " +
           ms(t.skipped) + " skipped, " + std::to_string(t.underruns) + " gaps, " +
           std::to_string(t.late_packets) + " late and " + std::to_string(t.duplicate_packets) +
           " duplicate packets, " + std::to_string(t.restarts) + " restarts";
}

void play_remote(gst::Element appsink, Pipes pipes, const std::atomic<bool>& stop) {
    GstAppSink* sink = GST_APP_SINK(appsink.get());
    PlaybackQueue& queue = *pipes.playback;
    // GstClockTime counts nanoseconds, so PLAYBACK_POLL is converted to nanoseconds for the pull
    // timeout.
    const auto poll = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(PLAYBACK_POLL).count());
    // Starts from the current count, so failures from before this call are not written.
    std::uint64_t reported_failures = queue.decode_failures();
    bool received = false;

    // Checked once per pass, so a stop is seen within about one poll timeout.
    while (!stop.load(std::memory_order_acquire)) {
        report_decode_failures(queue, reported_failures);
        gst::Sample sample(gst_app_sink_try_pull_sample(sink, poll));
        if (!sample) {
            // A timeout just loops again; an empty pull at end of stream ends playback.
            if (gst_app_sink_is_eos(sink)) break;
            continue;
        }
        // Stamped at the moment the packet is pulled from the appsink.
        const Instant arrival = PlayoutClock::now();
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (!buffer) continue;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        // A buffer that is not valid RTP is skipped.
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) continue;
        const std::span<const std::uint8_t> payload(
            static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
            gst_rtp_buffer_get_payload_len(&rtp));
        // Padding-only packets carry no audio; libopus would conceal 120 ms for them.
        if (!payload.empty()) {
            // A payload that packet_samples rejects is reported with its code and never queued.
            if (const DecodeResult samples = Decoder::packet_samples(payload); !samples) {
                write_diagnostic(decode_failure_line(samples.code()));
            } else {
                // Decides whether the summary is written at the end.
                received = true;
                (void)queue.push(gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
                                 gst_rtp_buffer_get_ssrc(&rtp), arrival, payload);
            }
        }
        // Reached on every path after a successful map.
        gst_rtp_buffer_unmap(&rtp);
    }
    // A last pass writes the failures reported since the final pull.
    report_decode_failures(queue, reported_failures);
    // Without any audio queued, no summary is written.
    if (received) write_diagnostic(playout_summary(queue.totals()));
}

}  // namespace varnel
