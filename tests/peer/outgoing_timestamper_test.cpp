// OutgoingTimestamper: the RTP timestamps of what the peer sends count the microphone's
// samples, and the payloader's conversion of each presentation time gives them back exactly
// (on paper here; through the real send path in peer_gst_test).
#include "peer/outgoing_timestamper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel {
namespace {

constexpr std::uint64_t ms(std::uint64_t n) { return n * 1'000'000; }

__extension__ using Wide = unsigned __int128;

// What rtpbasepayload computes from a presentation time: running time in clock-rate units,
// rounded down (gst_util_uint64_scale_int), here in 128 bits.
std::uint64_t payloader_samples(std::uint64_t pts_ns) {
    return static_cast<std::uint64_t>(static_cast<Wide>(pts_ns) * 48000 / 1'000'000'000);
}

TEST(OutgoingTimestamper, TimestampsCountSamplesWhateverThePushTimes) {
    struct Packet {
        std::uint64_t running_ns;  // when it is pushed
        std::uint64_t lost;        // samples lost right before it
        std::uint64_t sample;      // expected timestamp, in samples
        bool discont;
    };
    struct Case {
        std::string name;
        std::vector<Packet> packets;
    };
    constexpr std::uint64_t DAYS = 5ull * 24 * 3600 * 1000;
    const std::vector<Case> cases = {
        {"on time", {{ms(1000), 0, 48000, false}, {ms(1020), 0, 48960, false}, {ms(1040), 0, 49920, false}}},
        // A burst after a stall keeps its own times: not re-stamped to the push time.
        {"burst after a stall",
         {{ms(1000), 0, 48000, false}, {ms(1170), 0, 48960, false}, {ms(1170), 0, 49920, false},
          {ms(1171), 0, 50880, false}, {ms(1180), 0, 51840, false}}},
        // Pushed early (a clock running ahead): still +960.
        {"early", {{ms(1000), 0, 48000, false}, {ms(1001), 0, 48960, false}, {ms(1002), 0, 49920, false}}},
        // Audio lost before a packet moves it on by exactly that much.
        {"lost audio", {{ms(1000), 0, 48000, false}, {ms(1200), 8641, 57601, true}, {ms(1220), 0, 58561, false}}},
        // Lost audio before the very first packet changes nothing: the anchor is the push time.
        {"lost before the first", {{ms(1000), 5000, 48000, false}, {ms(1020), 0, 48960, false}}},
        // The anchor is the running time in whole samples, rounded down.
        {"anchor between samples", {{ms(1000) + 20'833, 0, 48000, false}, {ms(1000) + 20'834, 0, 48960, false}}},
        {"anchor just past a sample", {{ms(1000) + 20'834, 0, 48001, false}}},
        {"after days", {{ms(DAYS + 7), 0, DAYS * 48 + 336, false}, {ms(DAYS + 27), 1, DAYS * 48 + 336 + 961, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingTimestamper stamper;
        std::uint64_t previous_pts = 0;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& p = c.packets[i];
            const auto stamp = stamper.next(p.running_ns, p.lost);
            EXPECT_EQ(stamp.sample, p.sample);
            EXPECT_EQ(payloader_samples(stamp.pts_ns), p.sample) << "the payloader must read back the same samples";
            EXPECT_EQ(stamp.discont, p.discont);
            EXPECT_GE(stamp.pts_ns, previous_pts);
            previous_pts = stamp.pts_ns;
        }
    }
}

// Every sample count converts to a time the payloader turns back into that count.
TEST(OutgoingTimestamper, ConversionsRoundTripExactly) {
    for (std::uint64_t base : {0ull, 47999ull, 48000ull * 3600 * 24 * 365}) {
        for (std::uint64_t s = base; s < base + 100'000; s += 7) {
            ASSERT_EQ(payloader_samples(OutgoingTimestamper::samples_to_ns(s)), s);
            ASSERT_EQ(OutgoingTimestamper::ns_to_samples(OutgoingTimestamper::samples_to_ns(s)), s);
        }
    }
}

}  // namespace
}  // namespace varnel
