// The link model by profile, over 200 000 packets sent every 20 ms (67 minutes of a call): the lost share and the length of loss bursts, the delay's distribution, whether
// order is kept, the stalls, and that a seed repeats a run.
#include "link_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace varnel::testing {
namespace {

constexpr int PACKETS = 200000;
constexpr double SPACING_MS = 20.0;

struct LinkRun {
    std::vector<Verdict> verdicts;  // by packet, sent at index * SPACING_MS
    double sent_ms(std::size_t i) const { return static_cast<double>(i) * SPACING_MS; }

    double lost_share() const {
        const auto lost = std::count_if(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.dropped; });
        return static_cast<double>(lost) / static_cast<double>(verdicts.size());
    }
    double mean_burst() const {
        int bursts = 0, lost = 0;
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            if (!verdicts[i].dropped) continue;
            ++lost;
            if (i == 0 || !verdicts[i - 1].dropped) ++bursts;
        }
        return bursts == 0 ? 0.0 : static_cast<double>(lost) / bursts;
    }
    // Delays of the delivered packets (those no stall held, unless with_held), in order.
    std::vector<double> delays(bool with_held = false) const {
        std::vector<double> d;
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            if (!verdicts[i].dropped && (with_held || !verdicts[i].held)) d.push_back(verdicts[i].deliver_ms - sent_ms(i));
        }
        std::sort(d.begin(), d.end());
        return d;
    }
    // Packets delivered after a packet sent later than them.
    double reordered_share() const {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            if (!verdicts[i].dropped) order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return verdicts[a].deliver_ms < verdicts[b].deliver_ms; });
        std::size_t highest = 0, reordered = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k > 0 && order[k] < highest) {
                ++reordered;
            } else {
                highest = order[k];
            }
        }
        return static_cast<double>(reordered) / static_cast<double>(order.size());
    }
};

LinkRun run_link(const LinkProfile& p, std::uint64_t seed, unsigned direction = 0) {
    LinkModel model(p, seed, direction);
    LinkRun r;
    for (int i = 0; i < PACKETS; ++i) r.verdicts.push_back(model.next(i * SPACING_MS));
    return r;
}

LinkRun run_link(const std::string& name, std::uint64_t seed, unsigned direction = 0) {
    return run_link(*profile(name), seed, direction);
}

double quantile(const std::vector<double>& sorted, double q) {
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// The delay a profile gives at quantile q, before order and stalls.
double expected_quantile(const LinkProfile& p, double q) {
    switch (p.jitter) {
        case Jitter::None:
            return p.delay_ms;
        case Jitter::Exponential:
            return p.delay_ms - p.jitter_ms * std::log(1.0 - q);
        case Jitter::Uniform:
            return p.delay_ms + p.jitter_ms * (2.0 * q - 1.0);
    }
    return 0.0;
}

TEST(LinkModel, EachProfileLosesDelaysAndReordersAsSpecified) {
    struct Case {
        std::string profile;
        double lost_share;  // expected, ± a fifth (at least 0.1 %)
        double mean_burst;  // packets in a row, ± a fifth
        bool reorders;
    };
    const std::vector<Case> cases = {
        {"clean", 0.0, 0.0, false},
        {"wifi", 0.0099, 3.33, false},
        {"lossy", 0.05, 1.05, true},
        {"bursty", 0.03, 4.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const LinkProfile p = *profile(c.profile);
        const LinkRun r = run_link(c.profile, 7);
        EXPECT_NEAR(r.lost_share(), c.lost_share, std::max(0.001, c.lost_share / 5));
        EXPECT_NEAR(r.mean_burst(), c.mean_burst, c.mean_burst / 5);

        const std::vector<double> d = r.delays();
        ASSERT_FALSE(d.empty());
        // Order kept pushes a few packets behind a late one, so the upper quantiles may be
        // a little later than the jitter alone; never earlier.
        for (const double q : {0.01, 0.10, 0.50, 0.90, 0.99}) {
            SCOPED_TRACE("quantile " + std::to_string(q));
            const double expected = expected_quantile(p, q);
            EXPECT_GE(quantile(d, q), expected - 1.0 - p.jitter_ms / 10);
            EXPECT_LE(quantile(d, q), expected + 1.0 + p.jitter_ms / 5);
        }
        EXPECT_GE(d.front(), p.jitter == Jitter::Uniform ? p.delay_ms - p.jitter_ms : p.delay_ms);
        if (p.jitter == Jitter::Uniform) {
            EXPECT_LE(d.back(), p.delay_ms + p.jitter_ms);
        }

        const double reordered = r.reordered_share();
        if (c.reorders) {
            // 40 ± 25 ms against 20 ms spacing: a packet is overtaken when its delay exceeds
            // the next one's by 20 ms (18 %), or the one after's by 40 ms (2 %).
            EXPECT_GT(reordered, 0.15);
            EXPECT_LT(reordered, 0.25);
        } else {
            EXPECT_EQ(reordered, 0.0);
        }
        const std::vector<double> all = r.delays(true);
        std::printf("[ profile  ] %-6s lost %.2f %% in bursts of %.2f; delay mean %.1f ms, p50 %.1f, p90 %.1f, "
                    "p99 %.1f, max %.1f (stalls included: mean %.1f, p99 %.1f, max %.1f); reordered %.2f %%\n",
                    c.profile.c_str(), 100 * r.lost_share(), r.mean_burst(),
                    std::accumulate(d.begin(), d.end(), 0.0) / static_cast<double>(d.size()), quantile(d, 0.5),
                    quantile(d, 0.9), quantile(d, 0.99), d.back(),
                    std::accumulate(all.begin(), all.end(), 0.0) / static_cast<double>(all.size()), quantile(all, 0.99),
                    all.back(), 100 * reordered);
    }
}

// Wi-Fi stalls: every 3-9 s nothing comes out for 120-250 ms, then everything held comes
// out at once, in order. Without its loss, so that no stall goes unseen for want of packets.
TEST(LinkModel, WifiStallsHoldPacketsAndReleaseThemAtOnce) {
    LinkProfile wifi = *profile("wifi");
    wifi.loss_enter = 0.0;
    const LinkRun r = run_link(wifi, 7);
    std::map<double, std::vector<std::size_t>> releases;  // stall end -> packets it held
    for (std::size_t i = 0; i < r.verdicts.size(); ++i) {
        if (r.verdicts[i].held) releases[r.verdicts[i].deliver_ms].push_back(i);
    }
    const double seconds = PACKETS * SPACING_MS / 1000.0;
    ASSERT_GE(releases.size(), static_cast<std::size_t>(seconds / 9.0));
    ASSERT_LE(releases.size(), static_cast<std::size_t>(seconds / 3.0) + 1);

    std::vector<double> delivered;
    for (const Verdict& v : r.verdicts) {
        if (!v.dropped) delivered.push_back(v.deliver_ms);
    }
    EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end())) << "order is kept through a stall";

    double previous_release = 0.0;
    for (const auto& [end, held] : releases) {
        SCOPED_TRACE("stall ending at " + std::to_string(end) + " ms");
        // A stall of at most 250 ms holds at most 13 packets sent 20 ms apart, give or take
        // the jitter at its edges.
        EXPECT_LE(held.size(), 16u);
        // Nothing came out during the stall: the last packet before it left at least 120 ms
        // before its end.
        const auto before = std::lower_bound(delivered.begin(), delivered.end(), end);
        ASSERT_NE(before, delivered.begin());
        EXPECT_GE(end - *std::prev(before), 120.0 - 1e-9);
        if (previous_release > 0.0) {
            EXPECT_GE(end - previous_release, 3000.0 - 250.0 + 120.0);
            EXPECT_LE(end - previous_release, 9000.0 + 250.0 - 120.0);
        }
        previous_release = end;
    }
}

TEST(LinkModel, ASeedRepeatsARunAndDirectionsDifferButStallTogether) {
    auto same = [](const LinkRun& a, const LinkRun& b) {
        for (std::size_t i = 0; i < a.verdicts.size(); ++i) {
            if (a.verdicts[i].dropped != b.verdicts[i].dropped || a.verdicts[i].deliver_ms != b.verdicts[i].deliver_ms)
                return false;
        }
        return true;
    };
    for (const std::string name : {"wifi", "lossy", "bursty"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(same(run_link(name, 7), run_link(name, 7)));
        EXPECT_FALSE(same(run_link(name, 7), run_link(name, 8)));
        EXPECT_FALSE(same(run_link(name, 7, 0), run_link(name, 7, 1)));
    }
    // Both directions of one relay stall at the same moments.
    auto stall_ends = [](const LinkRun& r) {
        std::vector<double> ends;
        for (const Verdict& v : r.verdicts) {
            if (v.held && (ends.empty() || ends.back() != v.deliver_ms)) ends.push_back(v.deliver_ms);
        }
        return ends;
    };
    const auto ends = stall_ends(run_link("wifi", 7, 0));
    EXPECT_FALSE(ends.empty());
    EXPECT_EQ(ends, stall_ends(run_link("wifi", 7, 1)));
}

TEST(LinkModel, ProfilesByName) {
    for (const std::string& name : profile_names()) {
        ASSERT_TRUE(profile(name)) << name;
        EXPECT_EQ(profile(name)->name, name);
    }
    EXPECT_FALSE(profile("netem"));
    const LossModel bursts = burst_loss(0.03, 4.0);
    EXPECT_DOUBLE_EQ(bursts.leave, 0.25);
    EXPECT_NEAR(bursts.enter / (bursts.enter + bursts.leave), 0.03, 1e-12);
}

}  // namespace
}  // namespace varnel::testing
