// SpeakerReport: what the speaker's playout reported (playout_report.hpp), written down as the
// helper's own diagnostics.
//
// write_new_failures() writes one line per decode failure the output callback met since the
// last call ("varnel-live: opus decode failed (-4) (frame 960)"); write_summary() writes the
// rest and then one line of what the speaker played and concealed ("varnel-live: speaker:
// ..."), once the remote track has ended. One thread at a time: the peer's own thread while
// the call runs, its shutdown afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/playout_report.hpp"

namespace varnel {

// "opus decode failed (<code>) (frame 960)", for a payload libopus refuses.
std::string opus_failure_line(int code);

// "speaker: 12.3 s decoded, 40 ms concealed, 20 ms rebuilt from FEC, ...", for the summary.
std::string playout_summary(const PlayoutTotals& totals);

class SpeakerReport {
public:
    // Failures already counted in `report` are not written again.
    explicit SpeakerReport(std::shared_ptr<const PlayoutReport> report);

    void write_new_failures();
    void write_summary();

private:
    std::shared_ptr<const PlayoutReport> report_;
    std::uint64_t written_failures_ = 0;
};

}  // namespace varnel
