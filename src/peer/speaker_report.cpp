/*
 * Turns the speaker's playout report into diagnostic lines. SpeakerReport counts how many decode
 * failures it has written; each new failure gets the same line, built from the last error code.
 * write_summary() flushes pending failures before the totals line.
 */
#include "peer/speaker_report.hpp"

#include <cstdio>

#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "util/diagnostics.hpp"

namespace varnel {
namespace {

// Converts 48 kHz samples to whole milliseconds, truncating: 960 gives "20 ms" and 100 gives "2
// ms".
std::string ms(std::uint64_t samples) { return std::to_string(samples / 48) + " ms"; }

}  // namespace

std::string opus_failure_line(int code) {
    return DecodeResult::failure(code).message() + " (frame " + std::to_string(FRAME_SAMPLES) + ")";
}

std::string playout_summary(const PlayoutTotals& t) {
    char decoded[32];
    // Seconds with one decimal, e.g. 590400 samples give "12.3 s".
    std::snprintf(decoded, sizeof decoded, "%.1f s", static_cast<double>(t.decoded) / 48000.0);
    return std::string("speaker: ") + decoded + " decoded, " + ms(t.concealed) + " concealed, " + ms(t.recovered) +
           " rebuilt from FEC, " + ms(t.accelerated) + " shortened, " + ms(t.expanded) + " lengthened, " +
           ms(t.skipped) + " skipped, " + std::to_string(t.underruns) + " gaps, " +
           std::to_string(t.late_packets) + " late and " + std::to_string(t.duplicate_packets) +
           " duplicate packets, " + std::to_string(t.restarts) + " restarts";
}

SpeakerReport::SpeakerReport(std::shared_ptr<const PlayoutReport> report)
    : report_(std::move(report)), written_failures_(report_->decode_failures()) {}

void SpeakerReport::write_new_failures() {
    const std::uint64_t failures = report_->decode_failures();
    if (written_failures_ == failures) return;
    // All failures since the last call share one line, because the report keeps only the last
    // error code.
    const std::string line = opus_failure_line(report_->last_decode_error());
    for (; written_failures_ < failures; ++written_failures_) write_diagnostic(line);
}

void SpeakerReport::write_summary() {
    write_new_failures();
    write_diagnostic(playout_summary(report_->totals()));
}

}  // namespace varnel
