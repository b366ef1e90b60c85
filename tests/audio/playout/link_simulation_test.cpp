// The speaker on the links users have: seeded arrival patterns of the profiles a Wi-Fi, a lossy
// and a bursty path give (jitter, reordering, loss, stalls that deliver a bunch at once),
// played through the output callback on a virtual clock with real Opus packets of a steady
// tone. What comes out must be the tone: no 10 ms block silent or off its level by more than
// half, bar a rare one, and a delay that stays near the jitter that was measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "audio/device_backend/stream_callbacks.hpp"
#include "link_model.hpp"
#include "opus_sender.hpp"

namespace varnel::testing {
namespace {

// One packet on the wire: which frame, and when it reaches the network thread (lost: never).
struct Arrival {
    std::size_t frame = 0;
    double at_ms = 0.0;
    bool lost = false;
};

// Packet k of `frames` sent every 20 ms through the named link profile (link_model.hpp: the
// profiles the end-to-end tests and the call benchmark put between the helper and the remote).
std::vector<Arrival> arrivals(const std::string& name, std::size_t frames, unsigned seed) {
    LinkModel link(profile(name).value(), seed);
    std::vector<Arrival> out;
    for (std::size_t k = 0; k < frames; ++k) {
        const Verdict v = link.next(static_cast<double>(k) * PACKET_MS);
        out.push_back({k, v.deliver_ms, v.dropped});
    }
    return out;
}

// The lateness of each delivered packet behind the fastest: the jitter a buffer has to ride out.
std::vector<double> lateness_ms(const std::vector<Arrival>& pattern) {
    double fastest = 1e18;
    for (const Arrival& a : pattern) {
        if (!a.lost) fastest = std::min(fastest, a.at_ms - static_cast<double>(a.frame) * PACKET_MS);
    }
    std::vector<double> late;
    for (const Arrival& a : pattern) {
        if (!a.lost) late.push_back(a.at_ms - static_cast<double>(a.frame) * PACKET_MS - fastest);
    }
    std::sort(late.begin(), late.end());
    return late;
}

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// 10 ms blocks no buffer can keep at the tone's level: a run of lost packets is concealed at
// full level for UNDERRUN_CONCEAL_MS less its fade; what is longer fades out (and in again).
std::size_t unavoidable_blocks(const std::vector<Arrival>& pattern) {
    const double full_ms = UNDERRUN_CONCEAL_MS - UNDERRUN_FADE_MS;
    std::size_t blocks = 0, run = 0;
    for (std::size_t k = 0; k <= pattern.size(); ++k) {
        if (k < pattern.size() && pattern[k].lost) {
            ++run;
            continue;
        }
        const double lost_ms = static_cast<double>(run) * PACKET_MS;
        if (lost_ms >= full_ms) blocks += static_cast<std::size_t>((lost_ms - full_ms) / 10.0) + 3;
        run = 0;
    }
    return blocks;
}

// The sender's packets of a steady tone, made once for every run.
const std::vector<RtpPacket>& tone_packets(std::size_t frames) {
    static std::vector<RtpPacket> packets;
    if (packets.size() < frames) {
        OpusSender sender(tone);
        packets.clear();
        for (std::size_t k = 0; k < frames; ++k) packets.push_back(sender.packet(k));
    }
    return packets;
}

Instant sim_now;
Instant read_sim_now() { return sim_now; }
Instant at_ms(double ms) { return Instant{} + std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0)); }

struct Outcome {
    std::size_t blocks = 0;          // 10 ms blocks while the tone should play
    std::size_t silent = 0;          // of those silent
    std::size_t off_level = 0;       // off the tone's level by more than half, silent ones included
    std::size_t unavoidable = 0;     // made so by long runs of lost packets
    double mean_delay_ms = 0.0, max_delay_ms = 0.0;  // while the buffer held audio
    double jitter_p99_ms = 0.0, jitter_max_ms = 0.0;
    PlayoutTotals totals;
};

Outcome run(const std::string& profile, std::size_t device_frames, unsigned seed, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 1000.0 / PACKET_MS);
    const std::vector<Arrival> pattern = arrivals(profile, frames, seed);
    const std::vector<RtpPacket>& sent = tone_packets(frames);
    std::vector<std::pair<double, RtpPacket>> wire;
    for (const Arrival& a : pattern) {
        if (!a.lost) wire.emplace_back(a.at_ms, sent[a.frame]);
    }
    std::stable_sort(wire.begin(), wire.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    auto queue = std::make_shared<PlaybackQueue>();
    auto created = PlaybackCallback<std::int16_t>::create(48000, 1, queue, std::make_shared<OutLevel>(), &read_sim_now);
    EXPECT_TRUE(created.ok());
    PlaybackCallback<std::int16_t> callback = std::move(created).value();

    std::vector<std::int16_t> heard;
    std::vector<std::int16_t> block(device_frames);
    std::vector<double> delays;
    bool held_before = false;
    std::size_t next = 0;
    for (std::size_t n = 0;; ++n) {
        const double t = static_cast<double>(n * device_frames) / 48.0;
        if (t > seconds * 1000.0 + 1000.0) break;
        sim_now = at_ms(t);
        for (; next < wire.size() && wire[next].first <= t; ++next) {
            const RtpPacket& p = wire[next].second;
            EXPECT_TRUE(queue->push(p.seq, p.timestamp, p.ssrc, at_ms(wire[next].first), p.bytes()));
        }
        // The delay the buffer holds as this call's audio is made, unless it has nothing to
        // play (while it conceals, its position waits and the figure means nothing).
        const double delay = callback.playout().delay_ms(sim_now);
        const bool playing = callback.playout().state() == PlayoutBuffer::State::Playing;
        const std::uint64_t concealed = callback.playout().totals().concealed;
        callback(block);
        heard.insert(heard.end(), block.begin(), block.end());
        const bool held_audio = playing && callback.playout().state() == PlayoutBuffer::State::Playing &&
                                callback.playout().totals().concealed == concealed;
        if (t > 2000.0 && t < seconds * 1000.0 && held_audio && held_before) delays.push_back(delay);
        held_before = held_audio;
    }

    // The tone plays from its first loud block to the end of what was sent.
    Outcome o;
    const auto first = static_cast<std::size_t>(
        std::find_if(heard.begin(), heard.end(), [](std::int16_t s) { return std::abs(s) > 3000; }) - heard.begin());
    const std::size_t last = std::min(heard.size(), first + static_cast<std::size_t>((seconds - 0.1) * 48000.0));
    std::vector<double> rms;
    for (std::size_t b = first; b + 480 <= last; b += 480) {
        double sum = 0.0;
        for (std::size_t i = b; i < b + 480; ++i) sum += static_cast<double>(heard[i]) * heard[i];
        rms.push_back(std::sqrt(sum / 480.0) / 32768.0);
    }
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    const double reference = quantile(sorted, 0.5);
    o.blocks = rms.size();
    o.silent = static_cast<std::size_t>(std::count_if(rms.begin(), rms.end(), [](double r) { return r < 0.01; }));
    o.off_level = static_cast<std::size_t>(
        std::count_if(rms.begin(), rms.end(), [&](double r) { return std::abs(r / reference - 1.0) > 0.5; }));
    o.unavoidable = unavoidable_blocks(pattern);
    o.totals = callback.playout().totals();
    if (!delays.empty()) {
        o.mean_delay_ms = std::accumulate(delays.begin(), delays.end(), 0.0) / static_cast<double>(delays.size());
        o.max_delay_ms = *std::max_element(delays.begin(), delays.end());
    }
    const std::vector<double> late = lateness_ms(pattern);
    o.jitter_p99_ms = quantile(late, 0.99);
    o.jitter_max_ms = late.empty() ? 0.0 : late.back();

    const auto share = [&](std::size_t n) { return 100.0 * static_cast<double>(n) / static_cast<double>(o.blocks); };
    const auto ms = [](std::uint64_t samples) { return static_cast<unsigned long long>(samples / 48); };
    std::printf("%-6s %4zu frames, seed %u: silent %.2f %%, off-level %.2f %% (long losses alone: %.2f %%); "
                "concealed %.2f %% (%llu ms), FEC %llu ms, %llu gaps; delay mean %.0f, max %.0f ms; jitter p99 %.0f, "
                "max %.0f ms; shortened %llu ms, lengthened %llu ms, skipped %llu ms, %llu late\n",
                profile.c_str(), device_frames, seed, share(o.silent), share(o.off_level), share(o.unavoidable),
                100.0 * static_cast<double>(o.totals.concealed) /
                    static_cast<double>(o.totals.decoded + o.totals.concealed + o.totals.recovered),
                ms(o.totals.concealed), ms(o.totals.recovered), static_cast<unsigned long long>(o.totals.underruns),
                o.mean_delay_ms, o.max_delay_ms, o.jitter_p99_ms, o.jitter_max_ms, ms(o.totals.accelerated),
                ms(o.totals.expanded), ms(o.totals.skipped), static_cast<unsigned long long>(o.totals.late_packets));
    return o;
}

// Checks a minute on `profile` for each seed, on a speaker that asks every 10 ms,
// and for the first seed on one that asks for `large_block` frames at once.
void check_profile(const std::string& profile, std::size_t large_block) {
    struct Case {
        std::size_t device_frames;
        unsigned seed;
    };
    for (const Case& c : {Case{480, 1}, Case{480, 2}, Case{large_block, 1}}) {
        SCOPED_TRACE(profile + ", " + std::to_string(c.device_frames) + " frames, seed " + std::to_string(c.seed));
        const Outcome o = run(profile, c.device_frames, c.seed, 60.0);
        // Not a block silent or off the tone's level but where the link lost more audio in a
        // row than concealment can carry.
        EXPECT_LE(o.off_level, o.unavoidable);
        EXPECT_LE(o.silent, o.unavoidable);
        // The delay covers the jitter and holds no more than the jitter seen, the device's
        // block and a refill, and a little margin.
        const double block_ms = static_cast<double>(c.device_frames) / 48.0;
        const double bound_ms = std::min(o.jitter_max_ms, TARGET_MAX_MS) + block_ms + 10.0 + TARGET_MARGIN_MS;
        EXPECT_GE(o.mean_delay_ms, o.jitter_p99_ms);
        EXPECT_LE(o.mean_delay_ms, bound_ms + 10.0);
        EXPECT_LE(o.max_delay_ms, bound_ms + ACCELERATE_ABOVE_MS + 20.0);
    }
}

TEST(LinkSimulation, Lossy) { check_profile("lossy", 1024); }
TEST(LinkSimulation, Wifi) { check_profile("wifi", 1024); }
TEST(LinkSimulation, Bursty) { check_profile("bursty", 512); }

}  // namespace
}  // namespace varnel::testing
