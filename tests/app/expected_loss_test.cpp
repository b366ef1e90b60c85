#include "app/expected_loss.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace varnel {
namespace {

using Reports = std::vector<std::pair<std::uint64_t, double>>;  // (ms since the start, fraction)

// `fraction` reported every `period_ms` in (from, to].
Reports every(std::uint64_t period_ms, std::uint64_t from, std::uint64_t to, double fraction) {
    Reports out;
    for (std::uint64_t t = from + period_ms; t <= to; t += period_ms) out.emplace_back(t, fraction);
    return out;
}

Reports operator+(Reports a, const Reports& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reports of a link that loses 5 % at random, one a second (50 packets each): what pion's
// one-second reports of it look like.
Reports noisy_five_percent(std::uint64_t seconds) {
    const double pattern[] = {0.0, 0.10, 0.02, 0.08, 0.04, 0.06, 0.0, 0.04, 0.06, 0.10};
    Reports out;
    for (std::uint64_t s = 1; s <= seconds; ++s) out.emplace_back(s * 1000, pattern[s % 10]);
    return out;
}

TEST(ExpectedLoss, RisesFastFallsSlowlyAndStaysInBounds) {
    struct Case {
        const char* name;
        Reports reports;
        int at_least;  // percent() after the last report
        int at_most;
    };
    const Reports episode = every(1000, 0, 3000, 0.20);
    const Case cases[] = {
        {"no report yet: FEC from the first packet", {}, 1, 1},
        {"one report of 5 % after a second", {{1000, 0.05}}, 3, 5},
        {"one report of 5 % after five seconds (Chromium's interval)", {{5000, 0.05}}, 5, 5},
        {"an episode of 20 % is followed within seconds", episode, 18, 20},
        {"ten clean seconds after it: still well above 1 %", episode + every(1000, 3000, 13000, 0.0), 6, 10},
        {"a clean minute after it: back to 1 %", episode + every(1000, 3000, 63000, 0.0), 1, 1},
        {"a clean link never takes FEC off", every(1000, 0, 60000, 0.0), 1, 1},
        {"never above 25 %", every(1000, 0, 10000, 0.8) + Reports{{10500, 2.0}}, 25, 25},
        {"a report that is not a number changes nothing", {{1000, 0.05}, {2000, std::nan("")}}, 3, 4},
        {"a 5 % link reported noisily each second stays near 5 %", noisy_five_percent(60), 4, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectedLoss loss(0);
        for (const auto& [at, fraction] : c.reports) loss.report(fraction, at);
        EXPECT_GE(loss.percent(), c.at_least) << loss.fraction();
        EXPECT_LE(loss.percent(), c.at_most) << loss.fraction();
    }
}

}  // namespace
}  // namespace varnel
