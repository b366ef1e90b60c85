// The playout buffer fed tables of arrival patterns through the output callback (a 48 kHz
// mono speaker that asks every 10 ms, or in larger blocks): what is played, how much is
// concealed, and where the delay goes.
#include "audio/playout/playout_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/device_backend/stream_callbacks.hpp"
#include "opus_sender.hpp"
#include "speaker_analysis.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::burst_onsets_ms;
using testing::grid_offsets_ms;
using testing::median;
using testing::OpusSender;
using testing::PACKET_MS;
using testing::silent_blocks;
using testing::tone;
using Sender = OpusSender;


// 100 ms of 1 kHz every 500 ms: its onsets in the output show the delay.
constexpr double BURST_PERIOD_MS = 500.0;
double bursts(std::size_t sample) {
    const std::size_t in_period = sample % 24000;
    if (in_period >= 4800) return 0.0;
    return 0.4 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(in_period) / 48000.0);
}

double ms_of(std::uint64_t samples) { return static_cast<double>(samples) / 48.0; }

Instant at_ms(double ms) { return Instant{} + std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0)); }

Instant sim_now;
Instant read_sim_now() { return sim_now; }

// One packet on the wire: which one, and when it reaches the buffer.
struct Delivery {
    RtpPacket packet;
    double at_ms;
};

struct Playback {
    std::vector<std::int16_t> heard;  // the speaker's output on its own timeline; 0 where it stood still
    std::vector<double> call_ms;      // per device call: when, the delay and the target before it
    std::vector<double> delay_ms;
    std::vector<double> target_ms;
    PlayoutTotals totals;
    std::uint64_t decode_failures = 0;
    std::size_t comfort_claimed = 0;  // calls that played comfort noise alone yet set the remote's level

    // Largest and lowest excess of the delay over its target in [from_ms, to_ms).
    double worst_excess(double from_ms, double to_ms) const {
        double worst = -1e9;
        for (std::size_t i = 0; i < call_ms.size(); ++i) {
            if (call_ms[i] >= from_ms && call_ms[i] < to_ms && delay_ms[i] != 0.0) {
                worst = std::max(worst, delay_ms[i] - target_ms[i]);
            }
        }
        return worst;
    }
    double lowest_excess(double from_ms, double to_ms) const {
        double lowest = 1e9;
        for (std::size_t i = 0; i < call_ms.size(); ++i) {
            if (call_ms[i] >= from_ms && call_ms[i] < to_ms && delay_ms[i] != 0.0) {
                lowest = std::min(lowest, delay_ms[i] - target_ms[i]);
            }
        }
        return lowest;
    }
};

// The speaker asks for `device_frames` every device_frames / 48 ms for `duration_ms`, except
// during `stalls` (the whole process stood still: nothing asked, nothing heard); packets
// reach the queue at their times, in the order of those times.
Playback play(std::vector<Delivery> deliveries, double duration_ms,
              const std::vector<std::pair<double, double>>& stalls = {}, std::size_t device_frames = 480) {
    std::stable_sort(deliveries.begin(), deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.at_ms < b.at_ms; });
    auto queue = std::make_shared<PlaybackQueue>();
    auto level = std::make_shared<OutLevel>();
    auto created = PlaybackCallback<std::int16_t>::create(48000, 1, queue, level, &read_sim_now);
    EXPECT_TRUE(created.ok());
    PlaybackCallback<std::int16_t> callback = std::move(created).value();
    Playback run;
    run.heard.assign(static_cast<std::size_t>(duration_ms * 48.0) + 2 * device_frames, 0);
    std::vector<std::int16_t> block(device_frames);
    std::size_t next = 0;
    bool comfort_before = false;
    for (std::size_t n = 0;; ++n) {
        const std::size_t position = n * device_frames;
        const double t = static_cast<double>(position) / 48.0;
        if (t >= duration_ms) break;
        bool stalled = false;
        for (const auto& [from, to] : stalls) stalled = stalled || (t >= from && t < to);
        if (stalled) continue;
        sim_now = at_ms(t);
        for (; next < deliveries.size() && deliveries[next].at_ms <= t; ++next) {
            const RtpPacket& p = deliveries[next].packet;
            // A stalled process takes in what arrived meanwhile only when it runs again.
            double arrival = deliveries[next].at_ms;
            for (const auto& [from, to] : stalls) {
                if (arrival >= from && arrival < to) arrival = to;
            }
            EXPECT_TRUE(queue->push(p.seq, p.timestamp, p.ssrc, at_ms(arrival), p.bytes()));
        }
        // The delay as the buffer sees it when asked for the next block.
        run.call_ms.push_back(t);
        run.delay_ms.push_back(callback.playout().delay_ms(sim_now));
        const PlayoutTotals before = callback.playout().totals();
        level->set_at(-1.0f, 0);  // a level the callback never sets: whether it sets one shows
        callback(block);
        const bool claimed = level->get_at(level->stamp_ms()) != -1.0f;
        const PlayoutTotals& after = callback.playout().totals();
        const bool comfort_alone = after.comfort_noise > before.comfort_noise && after.decoded == before.decoded &&
                                   after.concealed == before.concealed && after.recovered == before.recovered;
        // (The first such call may still play the end of a packet decoded before.)
        if (claimed && comfort_alone && comfort_before) ++run.comfort_claimed;
        comfort_before = comfort_alone;
        std::copy(block.begin(), block.end(), run.heard.begin() + static_cast<std::ptrdiff_t>(position));
        run.target_ms.push_back(callback.playout().target_ms());
    }
    run.totals = callback.playout().totals();
    run.decode_failures = callback.playout().decode_failures();
    return run;
}

// `count` packets of `sender`, packet k arriving at arrival(k) ms (nullopt: lost).
std::vector<Delivery> stream(Sender& sender, std::size_t count,
                             const std::function<std::optional<double>(std::size_t)>& arrival) {
    std::vector<Delivery> out;
    for (std::size_t k = 0; k < count; ++k) {
        std::optional<RtpPacket> p = sender.frame(k);
        if (!p) continue;  // DTX: not sent
        if (auto at = arrival(k)) out.push_back({*p, *at});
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
    std::uint64_t underruns = 0;        // at most this many gaps
    std::size_t silent_blocks_max = 0;  // silent 10 ms blocks once audio has started
    double settled_after_ms = 1000.0;   // from here on the delay stays within the target band
    double peak_target_min_ms = TARGET_MIN_MS;  // the target reaches at least this
    double peak_target_max_ms = 40.0;           // and at most this
    double stretched_ms_max = 1e9;              // shortened and lengthened, in all
    double comfort_ms_min = 0.0;                // played as comfort noise
};

struct Pattern {
    std::string name;
    std::function<std::vector<Delivery>(Sender&)> deliveries;
    Expect expect;
    std::size_t device_frames = 480;
    Sender::Dtx dtx = Sender::Dtx::Off;
    Sender::Signal signal = tone;
};

// Packet k of a steady sender whose clock runs `rate` times as fast as the speaker's, 5 ms
// of network delay.
std::function<std::optional<double>(std::size_t)> steady(double rate = 1.0) {
    return [rate](std::size_t k) { return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS / rate); };
}

// The tone, with 1.5 s of a quiet noise floor from 3 s on, which a sender with DTX on does
// not send.
double tone_with_pause(std::size_t sample) {
    if (sample < 3 * 48000 || sample >= 4500 * 48) return tone(sample);
    static std::minstd_rand noise(11);
    return 0.001 * (static_cast<double>(noise() % 2001) / 1000.0 - 1.0);
}

TEST(PlayoutBuffer, ArrivalPatterns) {
    constexpr std::size_t COUNT = 400;  // 8 s
    const Expect steady_stream{.stretched_ms_max = 0.0};
    const std::vector<Pattern> patterns = {
        {"in order", [](Sender& s) { return stream(s, COUNT, steady()); }, steady_stream},
        {"in order, device blocks of 512 frames", [](Sender& s) { return stream(s, COUNT, steady()); }, steady_stream,
         512},
        {"in order, device blocks of 1024 frames", [](Sender& s) { return stream(s, COUNT, steady()); },
         {.peak_target_max_ms = 50.0, .stretched_ms_max = 0.0}, 1024},
        {"in order, device blocks of 441 frames", [](Sender& s) { return stream(s, COUNT, steady()); }, steady_stream,
         441},
        {"reordered: every tenth packet overtaken by the next",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS + (k % 10 == 5 ? 24.0 : 0.0));
             });
         },
         // Each plays in its place; the target covers the lateness.
         {.peak_target_min_ms = 35.0, .peak_target_max_ms = 45.0}},
        {"reordered by up to 3 packets",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 const double overtaken_by = k % 25 == 12 ? 3.0 : k % 25 == 18 ? 2.0 : k % 25 == 5 ? 1.0 : 0.0;
                 return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS + overtaken_by * 21.0);
             });
         },
         // The first overtaken by three is too late for the target of the time (and rebuilt
         // from the FEC of the next); from then on the target covers it and every one plays
         // in its place.
         {.recovered_ms = 20.0, .late_packets = 1, .underruns = 1, .peak_target_min_ms = 75.0,
          .peak_target_max_ms = 85.0}},
        {"jitter of up to 30 ms, in any order",
         [](Sender& s) {
             std::mt19937 rng(7);
             std::uniform_real_distribution<double> jitter(0.0, 30.0);
             return stream(s, COUNT, [&](std::size_t k) {
                 return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS + jitter(rng));
             });
         },
         {.settled_after_ms = 2000.0, .peak_target_min_ms = 40.0, .peak_target_max_ms = 50.0}},
        {"lost; the next packet carries FEC",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) { return k == 20 ? std::nullopt : steady()(k); });
         },
         {.recovered_ms = 20.0, .underruns = 0}},
        {"lost; the next packet carries no FEC (a steady tone has none): concealment",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) { return k == 150 ? std::nullopt : steady()(k); });
         },
         {.concealed_ms_max = 20.0, .concealed_ms_min = 20.0, .underruns = 1}},
        {"lost; the next packet is late too: concealment",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) -> std::optional<double> {
                 if (k == 150) return std::nullopt;
                 if (k == 151) return steady()(k).value() + 60.0;
                 return steady()(k);
             });
         },
         // 150 is concealed, and 151 with it, as it comes after its time; the target then
         // covers such lateness.
         {.concealed_ms_max = 40.0, .concealed_ms_min = 40.0, .late_packets = 1, .underruns = 1,
          .settled_after_ms = 5000.0, .peak_target_min_ms = 70.0, .peak_target_max_ms = 80.0}},
        {"one packet 60 ms late, once",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(steady()(k).value() + (k == 150 ? 60.0 : 0.0));
             });
         },
         // It comes too late to play and is concealed; the target rises to cover the next.
         {.concealed_ms_max = 20.0, .concealed_ms_min = 20.0, .late_packets = 1, .underruns = 1,
          .settled_after_ms = 5000.0, .peak_target_min_ms = 70.0, .peak_target_max_ms = 80.0}},
        {"duplicated",
         [](Sender& s) {
             auto once = stream(s, COUNT, steady());
             auto twice = once;
             for (auto& d : once) twice.push_back({d.packet, d.at_ms + 3.0});
             return twice;
         },
         {.duplicates = COUNT, .stretched_ms_max = 0.0}},
        {"a 200 ms stall of the network, then a bunch",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(k >= 150 && k < 160 ? steady()(160).value() : steady()(k).value());
             });
         },
         // Concealment runs for 100 ms, then silence until the bunch comes; nothing of it is
         // lost, the target rises to cover the next stall at once, and there is no second gap.
         {.concealed_ms_max = UNDERRUN_CONCEAL_MS, .concealed_ms_min = UNDERRUN_CONCEAL_MS, .underruns = 1,
          .silent_blocks_max = 12, .settled_after_ms = 4000.0, .peak_target_min_ms = 200.0,
          .peak_target_max_ms = 230.0, .stretched_ms_max = 30.0}},
        {"two bursts after stalls of 100 ms, a second apart",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 const bool held = (k >= 150 && k < 155) || (k >= 200 && k < 205);
                 return std::optional<double>(held ? steady()(k / 50 * 50 + 5).value() : steady()(k).value());
             });
         },
         // The first is concealed; the target then covers the second.
         {.concealed_ms_max = UNDERRUN_CONCEAL_MS, .concealed_ms_min = 60.0, .underruns = 1, .silent_blocks_max = 2,
          .settled_after_ms = 5000.0, .peak_target_min_ms = 100.0, .peak_target_max_ms = 130.0}},
        {"a delay step of 150 ms",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(steady()(k).value() + (k >= 150 ? 150.0 : 0.0));
             });
         },
         // One gap while the path gets slower: concealment, then silence until the first packet
         // on the new path, which plays on. Nothing is shortened into a second gap, and once
         // the timeline has moved to the new path the target is what it was.
         {.concealed_ms_max = UNDERRUN_CONCEAL_MS, .concealed_ms_min = UNDERRUN_CONCEAL_MS, .underruns = 1,
          .silent_blocks_max = 6, .settled_after_ms = 6000.0, .peak_target_min_ms = 150.0,
          .peak_target_max_ms = 180.0, .stretched_ms_max = 40.0}},
        {"a sender that pauses 1.5 s, its timestamps carrying on where they stopped",
         [](Sender& s) {
             return stream(s, COUNT, [](std::size_t k) {
                 return std::optional<double>(steady()(k).value() + (k >= 150 ? 1500.0 : 0.0));
             });
         },
         // Once the pause has been concealed and faded, silence; then the stream starts
         // again on a new timeline, not 1.5 s late.
         {.concealed_ms_max = UNDERRUN_CONCEAL_MS, .concealed_ms_min = UNDERRUN_CONCEAL_MS, .underruns = 1,
          .silent_blocks_max = 155, .settled_after_ms = 5000.0, .peak_target_max_ms = TARGET_MAX_MS}},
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
          .underruns = 1, .silent_blocks_max = 155, .settled_after_ms = 5000.0}},
        {"DTX: the first 1-byte packet of a 1.5 s pause, then nothing", [](Sender& s) { return stream(s, COUNT, steady()); },
         // The pause plays as comfort noise: no concealment, no gap; the delay it held above
         // the target is left out of the pause.
         {.silent_blocks_max = 160, .stretched_ms_max = 10.0, .comfort_ms_min = 700.0}, 480,
         Sender::Dtx::FirstOfEachPause, tone_with_pause},
        {"DTX: every 1-byte packet of a 1.5 s pause", [](Sender& s) { return stream(s, COUNT, steady()); },
         {.silent_blocks_max = 160, .stretched_ms_max = 10.0, .comfort_ms_min = 700.0}, 480, Sender::Dtx::Every,
         tone_with_pause},
        {"DTX, the packets jittered by up to 30 ms", [](Sender& s) {
             std::mt19937 rng(5);
             std::uniform_real_distribution<double> jitter(0.0, 30.0);
             return stream(s, COUNT, [&](std::size_t k) {
                 return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS + jitter(rng));
             });
         },
         {.recovered_ms = 20.0, .late_packets = 1, .underruns = 1, .silent_blocks_max = 160,
          .settled_after_ms = 2000.0, .peak_target_min_ms = 40.0, .peak_target_max_ms = 50.0, .comfort_ms_min = 700.0},
         480, Sender::Dtx::FirstOfEachPause, tone_with_pause},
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
         // The new stream waits out the target delay after the old one faded: about 2 blocks.
         {.restarts = 1, .silent_blocks_max = 4, .settled_after_ms = 5000.0}},
    };

    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.name);
        Sender sender(p.signal, p.dtx);
        const std::vector<Delivery> deliveries = p.deliveries(sender);
        double stream_end_ms = 0.0;
        for (const Delivery& d : deliveries) stream_end_ms = std::max(stream_end_ms, d.at_ms);
        const Playback run = play(deliveries, stream_end_ms + 500.0, {}, p.device_frames);
        const Expect& e = p.expect;
        EXPECT_LE(ms_of(run.totals.concealed), e.concealed_ms_max + UNDERRUN_CONCEAL_MS);
        EXPECT_GE(ms_of(run.totals.concealed), e.concealed_ms_min + UNDERRUN_CONCEAL_MS);
        EXPECT_EQ(ms_of(run.totals.recovered), e.recovered_ms);
        EXPECT_EQ(run.totals.late_packets, e.late_packets);
        EXPECT_EQ(run.totals.duplicate_packets, e.duplicates);
        EXPECT_EQ(run.totals.restarts, e.restarts);
        EXPECT_LE(run.totals.underruns, e.underruns + 1);
        EXPECT_LE(ms_of(run.totals.accelerated + run.totals.expanded), e.stretched_ms_max);
        EXPECT_GE(ms_of(run.totals.comfort_noise), e.comfort_ms_min);
        EXPECT_EQ(run.decode_failures, 0u);
        // Everything sent was played, bar what concealment replaced and DTX left out.
        EXPECT_GE(ms_of(run.totals.decoded + run.totals.comfort_noise + run.totals.recovered + run.totals.concealed),
                  static_cast<double>(COUNT) * PACKET_MS - 40.0);

        // What is heard: the tone, with no gap beyond those expected, until the sender stops.
        const auto heard = std::span<const std::int16_t>(run.heard).first(static_cast<std::size_t>(stream_end_ms * 48.0));
        const auto gaps = silent_blocks(heard);
        EXPECT_LE(gaps.silent.size(), e.silent_blocks_max);
        EXPECT_GT(static_cast<double>(gaps.blocks), static_cast<double>(COUNT) * 2.0 - 20.0);
        EXPECT_EQ(run.comfort_claimed, 0u) << "comfort noise claimed as the remote's voice";

        // The delay keeps to the band around the target (the device's block on top: the
        // delay is seen as a block is asked for, its refills are made ahead of that).
        const double block_ms = static_cast<double>(p.device_frames) / 48.0;
        EXPECT_LE(run.worst_excess(e.settled_after_ms, stream_end_ms), ACCELERATE_ABOVE_MS + PACKET_MS);
        EXPECT_GE(run.lowest_excess(e.settled_after_ms, stream_end_ms), -EXPAND_BELOW_MS - PACKET_MS - block_ms);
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
    // 30 ms of jitter for the first 4 s, then a clean network for 14 s.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(0.0, 30.0);
    const Playback run = play(stream(sender, 900, [&](std::size_t k) {
                                  return std::optional<double>(5.0 + static_cast<double>(k) * PACKET_MS +
                                                               (k < 200 ? jitter(rng) : 0.0));
                              }),
                              18000.0);
    const auto target_at = [&](double ms) { return run.target_ms.at(static_cast<std::size_t>(ms / 10.0)); };
    EXPECT_EQ(run.target_ms.front(), TARGET_MIN_MS);
    EXPECT_GE(target_at(1000.0), 40.0);   // grew to the jitter within the first second
    EXPECT_GE(target_at(13000.0), 40.0);  // and holds it while the window remembers it
    EXPECT_LT(target_at(17900.0), 25.0);  // then falls back within a few seconds
    EXPECT_GE(target_at(17900.0), TARGET_MIN_MS);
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
    // Silence until the first packet has waited out the target: on a speaker that asks every
    // 10 ms and no jitter seen yet, the least there is.
    ASSERT_EQ(buffer.target_ms(), TARGET_MIN_MS);
    for (double t = 100; t < 100 + TARGET_MIN_MS; t += 10) {
        EXPECT_FALSE(buffer.pull(out, at_ms(t))) << t;
        EXPECT_EQ(buffer.state(), PlayoutBuffer::State::Idle);
    }
    EXPECT_TRUE(buffer.pull(out, at_ms(100 + TARGET_MIN_MS)));
    EXPECT_EQ(buffer.state(), PlayoutBuffer::State::Playing);
    EXPECT_EQ(out.front(), 0) << "audio fades in";
    // Nothing more arrives: concealment, fading, then silence.
    double concealed_until = 0;
    for (double t = 130; t < 400; t += 10) {
        if (buffer.pull(out, at_ms(t))) concealed_until = t;
    }
    EXPECT_EQ(buffer.state(), PlayoutBuffer::State::Idle);
    EXPECT_EQ(ms_of(buffer.totals().concealed), UNDERRUN_CONCEAL_MS);
    EXPECT_LE(concealed_until, 130 + UNDERRUN_CONCEAL_MS);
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
            return static_cast<std::size_t>(std::lower_bound(run.call_ms.begin(), run.call_ms.end(), ms) - run.call_ms.begin());
        };
        const double target_before = run.target_ms[index_at(FREEZE_AT) - 1];
        const double delay_before = run.delay_ms[index_at(FREEZE_AT) - 1];
        EXPECT_LE(run.target_ms[index_at(FREEZE_AT + 1000.0)], target_before) << "the freeze is not jitter";
        // Within 1 s of the resume, and from then on, the delay is where it was.
        for (std::size_t i = index_at(FREEZE_AT + 1200.0); i < run.call_ms.size(); ++i) {
            if (run.delay_ms[i] != 0.0) {
                ASSERT_NEAR(run.delay_ms[i], delay_before, 20.0) << run.call_ms[i];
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
