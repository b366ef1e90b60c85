/*
 * Folds each remote loss report into a time-weighted estimate that rises fast and falls slowly.
 */
#include "app/expected_loss.hpp"

#include <algorithm>
#include <cmath>

namespace varnel {

void ExpectedLoss::report(double fraction_lost, std::uint64_t now_ms) {
    if (std::isnan(fraction_lost)) return;
    const double reported = std::clamp(fraction_lost, 0.0, 1.0);
    const double covered_s =
        now_ms > last_report_ms_ ? static_cast<double>(now_ms - last_report_ms_) / 1000.0 : 0.0;
    last_report_ms_ = std::max(last_report_ms_, now_ms);
    const double time_constant_s = reported > estimate_ ? RISE_S : FALL_S;
    // A lower report covering 5 s gives weight 1 - e^-0.5 ≈ 0.39, so 0.20 toward 0.00 becomes
    // about 0.12; a repeated or earlier arrival time gives weight 0.
    const double weight = 1.0 - std::exp(-covered_s / time_constant_s);
    estimate_ = std::clamp(estimate_ + weight * (reported - estimate_), FLOOR, CEILING);
}

int ExpectedLoss::percent() const { return static_cast<int>(std::lround(estimate_ * 100.0)); }

}  // namespace varnel
