// The playout buffer fed tables of arrival patterns, with a simulated speaker pulling 10 ms
// every 10 ms: what is played, how much is concealed, and where the delay goes.
#include "audio/playout/playout_buffer.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "speaker_analysis.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::burst_onsets_ms;
using testing::grid_offsets_ms;
using testing::median;
using testing::silent_blocks;

constexpr std::size_t PACKET = 960;  // 20 ms
constexpr double PACKET_MS = 20.0;
constexpr double PULL_MS = 10.0;

// A browser's sender: 20 ms Opus packets of a signal, with in-band FEC as Chromium sends it
// when loss is reported.
class Sender {
public:
    using Signal = std::function<double(std::size_t sample)>;

    explicit Sender(Signal signal) : signal_(std::move(signal)) {
        int err = 0;
        encoder_.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
        EXPECT_EQ(err, OPUS_OK);
        opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(32000));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_PACKET_LOSS_PERC(10));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    }

    // Packet number `k` of the stream: sequence number and timestamp count on from the given
    // starting points (wrapping as on the wire).
    RtpPacket packet(std::size_t k, std::uint32_t ssrc = 0x1234, std::uint16_t seq0 = 65500,
                     std::uint32_t ts0 = 4294960000u) {
        std::vector<opus_int16> pcm(PACKET);
        for (std::size_t i = 0; i < PACKET; ++i) {
            pcm[i] = static_cast<opus_int16>(std::lround(32767.0 * signal_(k * PACKET + i)));
        }
        RtpPacket p;
        const int n = opus_encode(encoder_.get(), pcm.data(), static_cast<int>(PACKET), p.payload.data(),
                                  static_cast<opus_int32>(p.payload.size()));
        EXPECT_GT(n, 0);
        p.size = static_cast<std::uint16_t>(n);
        p.seq = static_cast<std::uint16_t>(seq0 + k);
        p.timestamp = static_cast<std::uint32_t>(ts0 + k * PACKET);
        p.ssrc = ssrc;
        return p;
    }

private:
    struct Destroy {
        void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
    };
    Signal signal_;
    std::unique_ptr<OpusEncoder, Destroy> encoder_;
};

double tone(std::size_t sample) {
    return 0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(sample) / 48000.0);
}

// 100 ms of 1 kHz every 500 ms: its onsets in the output show the delay.
constexpr double BURST_PERIOD_MS = 500.0;
double bursts(std::size_t sample) {
    const std::size_t in_period = sample % 24000;
    if (in_period >= 4800) return 0.0;
    return 0.4 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(in_period) / 48000.0);
}

double ms_of(std::uint64_t samples) { return static_cast<double>(samples) / 48.0; }

Instant at_ms(double ms) { return Instant{} + std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0)); }

// One packet on the wire: which one, and when it reaches the buffer.
struct Delivery {
    RtpPacket packet;
    double at_ms;
};

struct Playback {
    std::vector<std::int16_t> heard;  // the speaker's output on its own timeline; 0 where it stood still
    std::vector<double> pull_ms;      // per pull: when, the delay and the target
    std::vector<double> delay_ms;
    std::vector<double> target_ms;
    PlayoutTotals totals;
    std::uint64_t decode_failures = 0;

    // Largest and lowest excess of the delay over its target in [from_ms, to_ms).
    double worst_excess(double from_ms, double to_ms) const {
        double worst = -1e9;
        for (std::size_t i = 0; i < pull_ms.size(); ++i) {
            if (pull_ms[i] >= from_ms && pull_ms[i] < to_ms && delay_ms[i] != 0.0) {
                worst = std::max(worst, delay_ms[i] - target_ms[i]);
            }
        }
        return worst;
    }
    double lowest_excess(double from_ms, double to_ms) const {
        double lowest = 1e9;
        for (std::size_t i = 0; i < pull_ms.size(); ++i) {
            if (pull_ms[i] >= from_ms && pull_ms[i] < to_ms && delay_ms[i] != 0.0) {
                lowest = std::min(lowest, delay_ms[i] - target_ms[i]);
            }
        }
        return lowest;
    }
    std::span<const std::int16_t> heard_from(double ms) const {
        const auto from = std::min(heard.size(), static_cast<std::size_t>(ms * 48.0));
        return std::span<const std::int16_t>(heard).subspan(from);
    }
};

// The speaker pulls 10 ms every 10 ms for `duration_ms`, except during `stalls` (the whole
// process stood still: nothing pulled, nothing heard); packets reach the buffer at their
// times, in the order of those times.
Playback play(std::vector<Delivery> deliveries, double duration_ms,
         const std::vector<std::pair<double, double>>& stalls = {}) {
    std::stable_sort(deliveries.begin(), deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.at_ms < b.at_ms; });
    auto created = PlayoutBuffer::create();
    EXPECT_TRUE(created.ok());
    PlayoutBuffer buffer = std::move(created).value();
    Playback run;
    run.heard.assign(static_cast<std::size_t>(duration_ms * 48.0) + 480, 0);
    std::vector<std::int16_t> pulled(480);
    std::size_t next = 0;
    for (double t = 0.0; t < duration_ms; t += PULL_MS) {
        bool stalled = false;
        for (const auto& [from, to] : stalls) stalled = stalled || (t >= from && t < to);
        if (stalled) continue;
        for (; next < deliveries.size() && deliveries[next].at_ms <= t; ++next) {
            RtpPacket p = deliveries[next].packet;
            // A stalled process takes in what arrived meanwhile only when it runs again.
            p.arrival = at_ms(deliveries[next].at_ms);
            for (const auto& [from, to] : stalls) {
                if (deliveries[next].at_ms >= from && deliveries[next].at_ms < to) p.arrival = at_ms(to);
            }
            buffer.insert(p);
        }
        // The delay as the buffer sees it when asked for the next 10 ms.
        run.pull_ms.push_back(t);
        run.delay_ms.push_back(buffer.delay_ms(at_ms(t)));
        buffer.pull(pulled, at_ms(t));
        std::copy(pulled.begin(), pulled.end(), run.heard.begin() + static_cast<std::ptrdiff_t>(t * 48.0));
        run.target_ms.push_back(buffer.target_ms());
    }
    run.totals = buffer.totals();
    run.decode_failures = buffer.decode_failures();
    return run;
}

// `count` packets of `sender`, packet k arriving at arrival(k) ms (nullopt: lost).
std::vector<Delivery> stream(Sender& sender, std::size_t count,
                             const std::function<std::optional<double>(std::size_t)>& arrival) {
    std::vector<Delivery> out;
    for (std::size_t k = 0; k < count; ++k) {
        RtpPacket p = sender.packet(k);
        if (auto at = arrival(k)) out.push_back({p, *at});
    }
    return out;
}


// When the sender stops, the buffer conceals its last UNDERRUN_CONCEAL_MS and falls silent;
// every pattern ends so. The figures below are beyond that.
struct Expect {
    double concealed_ms_max = 0.0;  // at most this much concealment
    double concealed_ms_min = 0.0;  // and at least this much
    double recovered_ms = 0.0;      // exactly this much rebuilt from FEC
    std::uint64_t late_packets = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t restarts = 0;
    std::size_t silent_blocks_max = 0;  // silent 10 ms blocks once audio has started
    double settled_after_ms = 1000.0;   // from here on the delay stays within the target band
    double peak_target_min_ms = TARGET_START_MS;  // the target reaches at least this
    double peak_target_max_ms = TARGET_MAX_MS;    // and at most this
};

struct Pattern {
    std::string name;
    std::function<std::vector<Delivery>(Sender&)> deliveries;
    Expect expect;
};

// Packet k of a steady sender whose clock runs `rate` times as fast as the speaker's, 5 ms
// of network delay.
std::function<std::optional<double>(std::size_t)> steady(double rate = 1.0) {
    return [rate](std::size_t k) { return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS / rate); };
}

TEST(PlayoutBuffer, ArrivalPatterns) {
    constexpr std::size_t COUNT = 400;  // 8 s
    const std::vector<Pattern> patterns = {
        {"in order", [](Sender& s) { return stream(s, COUNT, steady()); }, {}},
        {"reordered: every tenth packet overtaken by the next",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS + (k % 10 == 5 ? 24.0 : 0.0));
             });
         },
         {}},
        {"jitter of up to 30 ms, in any order",
         [](Sender& s) {
             std::mt19937 rng(7);
             std::uniform_real_distribution<double> jitter(0.0, 30.0);
             return stream(s, COUNT, [&](std::size_t k) {
                 return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS + jitter(rng));
             });
         },
         // The first packets later than the starting target are concealed once.
         {.concealed_ms_max = 60.0, .silent_blocks_max = 0, .settled_after_ms = 2000.0}},
        {"lost; the next packet carries FEC",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) { return k == 150 ? std::nullopt : steady()(k); });
         },
         {.recovered_ms = 20.0}},
        {"lost; the next packet is late too: concealment",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) -> std::optional<double> {
                 if (k == 150) return std::nullopt;
                 if (k == 151) return steady()(k).value() + 60.0;
                 return steady()(k);
             });
         },
         // 150 is concealed; 151 comes after its time (and is dropped) but is rebuilt from the
         // FEC of 152; the delay the wait added goes back down.
         {.concealed_ms_max = 40.0, .concealed_ms_min = 20.0, .recovered_ms = 20.0, .late_packets = 1,
          .settled_after_ms = 5000.0}},
        {"one packet 60 ms late, once",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(steady()(k).value() + (k == 150 ? 60.0 : 0.0));
             });
         },
         // It comes too late to play, but the next one is on time and rebuilds it from FEC;
         // the target stays where it was.
         {.recovered_ms = 20.0, .late_packets = 1, .peak_target_max_ms = TARGET_START_MS}},
        {"duplicated",
         [](Sender& s) {
             auto once = stream(s, COUNT, steady());
             auto twice = once;
             for (auto& d : once) twice.push_back({d.packet, d.at_ms + 3.0});
             return twice;
         },
         {.duplicates = COUNT}},
        {"a burst after a 200 ms stall of the network",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(k >= 150 && k < 160 ? steady()(160).value() : steady()(k).value());
             });
         },
         // Concealment runs for 100 ms, then silence until the burst (the stall, less the
         // delay and the concealment); one stall does not move the target.
         {.concealed_ms_max = UNDERRUN_CONCEAL_MS, .concealed_ms_min = UNDERRUN_CONCEAL_MS, .silent_blocks_max = 12,
          .settled_after_ms = 4000.0, .peak_target_max_ms = TARGET_START_MS}},
        {"two bursts after stalls of 100 ms, a second apart",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 const bool held = (k >= 150 && k < 155) || (k >= 200 && k < 205);
                 return std::optional<double>(held ? steady()(k / 50 * 50 + 5).value() : steady()(k).value());
             });
         },
         // Each is concealed (the end of a long concealment fades); the second grows the
         // target to cover the next.
         {.concealed_ms_max = 2 * UNDERRUN_CONCEAL_MS, .concealed_ms_min = 40.0, .silent_blocks_max = 6,
          .settled_after_ms = 5000.0, .peak_target_min_ms = 90.0}},
        {"a sender that pauses 1.5 s, its timestamps carrying on where they stopped",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(steady()(k).value() + (k >= 150 ? 1500.0 : 0.0));
             });
         },
         // Once the pause has been concealed and faded, silence; then the stream starts
         // again on a new timeline, not 1.5 s late.
         {.concealed_ms_max = UNDERRUN_CONCEAL_MS, .concealed_ms_min = UNDERRUN_CONCEAL_MS, .silent_blocks_max = 155,
          .settled_after_ms = 5000.0}},
        {"a sender that pauses 1.5 s, its timestamps counting the pause",
         [](Sender& s) {
             std::vector<Delivery> out;
             for (std::size_t k = 0; k < COUNT; ++k) {
                 RtpPacket p = s.packet(k);
                 if (k >= 150) p.timestamp += 1500 * 48;
                 out.push_back({p, steady()(k).value() + (k >= 150 ? 1500.0 : 0.0)});
             }
             return out;
         },
         {.concealed_ms_max = UNDERRUN_CONCEAL_MS, .concealed_ms_min = UNDERRUN_CONCEAL_MS, .restarts = 1,
          .silent_blocks_max = 155,
          .settled_after_ms = 5000.0}},
        {"a sender clock 0.5 % slow", [](Sender& s) { return stream(s, COUNT, steady(0.995)); }, {}},
        {"a sender clock 0.5 % fast", [](Sender& s) { return stream(s, COUNT, steady(1.005)); }, {}},
        {"a new SSRC half way",
         [](Sender& s) {
             auto first = stream(s, COUNT / 2, steady());
             Sender other(tone);
             for (std::size_t k = 0; k < COUNT / 2; ++k) {
                 first.push_back({other.packet(k, 0xBEEF, 17, 999), steady()(COUNT / 2 + k).value()});
             }
             return first;
         },
         // The new stream waits out the target delay after the old one faded: about 4 blocks.
         {.restarts = 1, .silent_blocks_max = 6, .settled_after_ms = 5000.0}},
    };

    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        Sender sender(tone);
        const std::vector<Delivery> deliveries = p.deliveries(sender);
        double stream_end_ms = 0.0;
        for (const Delivery& d : deliveries) stream_end_ms = std::max(stream_end_ms, d.at_ms);
        const Playback run = play(deliveries, stream_end_ms + 500.0);
        const Expect& e = p.expect;
        EXPECT_LE(ms_of(run.totals.concealed), e.concealed_ms_max + UNDERRUN_CONCEAL_MS);
        EXPECT_GE(ms_of(run.totals.concealed), e.concealed_ms_min + UNDERRUN_CONCEAL_MS);
        EXPECT_EQ(ms_of(run.totals.recovered), e.recovered_ms);
        EXPECT_EQ(run.totals.late_packets, e.late_packets);
        EXPECT_EQ(run.totals.duplicate_packets, e.duplicates);
        EXPECT_EQ(run.totals.restarts, e.restarts);
        EXPECT_EQ(run.decode_failures, 0u);
        // Everything sent was played, bar what concealment replaced.
        EXPECT_GE(ms_of(run.totals.decoded), static_cast<double>(COUNT) * PACKET_MS - 40.0);

        // What is heard: the tone, with no gap beyond those expected, until the sender stops.
        const auto heard = std::span<const std::int16_t>(run.heard).first(static_cast<std::size_t>(stream_end_ms * 48.0));
        const auto gaps = silent_blocks(heard);
        EXPECT_LE(gaps.silent.size(), e.silent_blocks_max);
        EXPECT_GT(static_cast<double>(gaps.blocks), static_cast<double>(COUNT) * 2.0 - 20.0);

        // The delay keeps to the band around the target.
        EXPECT_LE(run.worst_excess(e.settled_after_ms, stream_end_ms), ACCELERATE_ABOVE_MS + PACKET_MS);
        EXPECT_GE(run.lowest_excess(e.settled_after_ms, stream_end_ms), -EXPAND_BELOW_MS - PACKET_MS);
        EXPECT_GE(*std::max_element(run.target_ms.begin(), run.target_ms.end()), e.peak_target_min_ms);
        EXPECT_LE(*std::max_element(run.target_ms.begin(), run.target_ms.end()), e.peak_target_max_ms);
        for (double target : run.target_ms) {
            ASSERT_GE(target, TARGET_MIN_MS);
            ASSERT_LE(target, TARGET_MAX_MS);
        }
    }
}

TEST(PlayoutBuffer, TargetFollowsJitterUpFastAndDownSlowly) {
    Sender sender(tone);
    // 30 ms of jitter for the first 4 s, then a clean network for 8 s.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(0.0, 30.0);
    const Playback run = play(stream(sender, 600, [&](std::size_t k) {
                             return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS +
                                                          (k < 200 ? jitter(rng) : 0.0));
                         }),
                         12000.0);
    const auto target_at = [&](double ms) { return run.target_ms.at(static_cast<std::size_t>(ms / PULL_MS)); };
    EXPECT_EQ(run.target_ms.front(), TARGET_START_MS);
    EXPECT_GE(target_at(1000.0), 45.0);  // grew to the jitter within the first second
    EXPECT_GE(target_at(4500.0), 40.0);  // and does not drop as soon as the network is clean
    EXPECT_LT(target_at(11900.0), 30.0);  // but does after a few seconds
    EXPECT_GE(target_at(11900.0), TARGET_MIN_MS);
}

// Starts, stops and restarts: silence before and between, a fade at each edge, no clicks of
// stale audio, and a level that is only claimed while the remote's audio plays.
TEST(PlayoutBuffer, PlaysNothingUntilAStreamHasWaitedOutTheTarget) {
    Sender sender(tone);
    auto created = PlayoutBuffer::create();
    ASSERT_TRUE(created.ok());
    PlayoutBuffer buffer = std::move(created).value();
    std::vector<std::int16_t> out(480);
    EXPECT_FALSE(buffer.pull(out, at_ms(0)));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 480);

    RtpPacket first = sender.packet(0);
    first.arrival = at_ms(100);
    buffer.insert(first);
    RtpPacket padding = sender.packet(1);
    padding.size = 0;  // padding only: ignored
    buffer.insert(padding);
    // Silence until the first packet has waited out the 40 ms target.
    for (double t = 100; t < 140; t += 10) {
        EXPECT_FALSE(buffer.pull(out, at_ms(t))) << t;
        EXPECT_EQ(buffer.state(), PlayoutBuffer::State::Idle);
    }
    EXPECT_TRUE(buffer.pull(out, at_ms(140)));
    EXPECT_EQ(buffer.state(), PlayoutBuffer::State::Playing);
    EXPECT_EQ(out.front(), 0) << "audio fades in";
    // Nothing more arrives: concealment, fading, then silence.
    double concealed_until = 0;
    for (double t = 150; t < 400; t += 10) {
        if (buffer.pull(out, at_ms(t))) concealed_until = t;
    }
    EXPECT_EQ(buffer.state(), PlayoutBuffer::State::Idle);
    EXPECT_EQ(ms_of(buffer.totals().concealed), UNDERRUN_CONCEAL_MS);
    EXPECT_LE(concealed_until, 150 + UNDERRUN_CONCEAL_MS);
    EXPECT_EQ(buffer.totals().underruns, 1u);
}

// The whole process stood still for 200 ms (SIGSTOP): nothing was pulled, the packets of that
// time came in at once afterwards. The target does not grow for it, and the delay is back
// within 20 ms of where it was well within 3 s.
TEST(PlayoutBuffer, RecoversFromAFreezeOfTheWholeProcess) {
    for (const auto& [name, signal] : {std::pair<const char*, Sender::Signal>{"bursts", bursts},
                                       std::pair<const char*, Sender::Signal>{"tone", tone}}) {
        SCOPED_TRACE(name);
        Sender sender(signal);
        constexpr double FREEZE_AT = 4010.0;
        const Playback run = play(stream(sender, 500, steady()), 10000.0, {{FREEZE_AT, FREEZE_AT + 200.0}});
        const auto index_at = [&](double ms) {
            return static_cast<std::size_t>(std::lower_bound(run.pull_ms.begin(), run.pull_ms.end(), ms) - run.pull_ms.begin());
        };
        const double target_before = run.target_ms[index_at(FREEZE_AT) - 1];
        const double delay_before = run.delay_ms[index_at(FREEZE_AT) - 1];
        EXPECT_LE(run.target_ms[index_at(FREEZE_AT + 1000.0)], target_before) << "the freeze is not jitter";
        // Within 1 s of the resume, and from then on, the delay is where it was.
        for (std::size_t i = index_at(FREEZE_AT + 1200.0); i < run.pull_ms.size(); ++i) {
            if (run.delay_ms[i] != 0.0) {
                ASSERT_NEAR(run.delay_ms[i], delay_before, 20.0) << run.pull_ms[i];
            }
        }
        EXPECT_EQ(run.totals.concealed, 0u);
        if (std::string(name) == "bursts") {
            // Seen from outside: each burst's onset against the sender's 500 ms grid.
            const auto onsets = burst_onsets_ms(run.heard);
            const auto offsets = grid_offsets_ms(onsets, BURST_PERIOD_MS);
            std::vector<double> before, after;
            for (std::size_t i = 0; i < onsets.size(); ++i) {
                if (onsets[i] < FREEZE_AT) before.push_back(offsets[i]);
                if (onsets[i] > FREEZE_AT + 200.0 + 3000.0) after.push_back(offsets[i]);
            }
            ASSERT_GE(before.size(), 6u);
            ASSERT_GE(after.size(), 4u);
            for (double offset : after) EXPECT_NEAR(offset, median(before), 20.0);
        }
    }
}

}  // namespace
}  // namespace varnel
