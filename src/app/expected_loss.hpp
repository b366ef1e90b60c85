// ExpectedLoss: the packet loss the encoder prepares for, from what the remote reports.
//
// In: each "fraction lost" the remote's RTCP reports give for our audio (the share of our
// packets lost since its previous report; stacks report every 1-5 s), with the time it
// arrived. Out: percent(), the encoder's expected loss (Encoder::set_expected_loss), which
// the session loop applies while the answer accepts in-band FEC.
//
// It starts at 1 %, so that FEC covers the first packets, before any report: at 1 % libopus
// puts FEC in as many packets, and as good, as at 5 %. A higher report is followed within
// about a second (RISE_S), since a loss episode has begun and the packets now need the
// protection; a lower one slowly (FALL_S, the time constant of libwebrtc's own smoother),
// since episodes come back. A report weighs the more, the longer the time it covers. The
// estimate stays within 1-25 %: FEC never goes off while the remote takes it, so the first
// loss of the next episode is covered too (the redundancy is paid within the same bitrate),
// and beyond 25 % libopus protects no further. Pure; the session loop's thread.
#pragma once

#include <cstdint>

namespace varnel {

class ExpectedLoss {
public:
    static constexpr double FLOOR = 0.01;
    static constexpr double CEILING = 0.25;
    static constexpr double RISE_S = 1.0;
    static constexpr double FALL_S = 10.0;

    // `start_ms`: when our audio started to flow, which the first report looks back to.
    explicit ExpectedLoss(std::uint64_t start_ms) : last_report_ms_(start_ms) {}

    // A report of `fraction_lost` (0-1) that arrived at `now_ms`. A value that is not a
    // number is ignored.
    void report(double fraction_lost, std::uint64_t now_ms);

    double fraction() const { return estimate_; }
    // The estimate in whole percent, rounded: 1-25.
    int percent() const;

private:
    double estimate_ = FLOOR;
    std::uint64_t last_report_ms_;
};

}  // namespace varnel
