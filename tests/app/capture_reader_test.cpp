// CaptureReader on a real capture ring: which frames it hands out, the audio lost before each,
// and what counts as dropped (nothing before sending starts; the valve and the ring's
// overflow after).
#include "app/capture_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "audio/pipes.hpp"

namespace varnel {
namespace {

using Samples = std::vector<std::int16_t>;

struct Taken {
    std::vector<std::uint32_t> lost_before;
    std::vector<std::size_t> queued_behind;
};

Taken take_all(CaptureReader& reader) {
    Taken taken;
    while (auto frame = reader.next()) {
        taken.lost_before.push_back(frame->lost_before);
        taken.queued_behind.push_back(frame->queued_behind);
    }
    return taken;
}

TEST(CaptureReader, BeforeSendingStartsNothingCountsAndNothingIsShed) {
    auto ring = std::make_shared<CaptureRing>(CAPTURE_RING_SAMPLES);
    CaptureReader reader(ring);
    ring->push(Samples(CAPTURE_RING_SAMPLES + 6000, 1));  // overflows by 6000
    EXPECT_EQ(take_all(reader).lost_before.size(), 25u) << "every frame is handed out (for its level)";
    EXPECT_EQ(reader.take_dropped_frames(), 0u);

    ring->push(Samples(1500, 1));
    reader.start_sending();
    EXPECT_EQ(ring->available(), 0u) << "what was captured before is thrown away";
    EXPECT_EQ(reader.take_dropped_frames(), 0u);

    ring->push(Samples(960, 1));
    EXPECT_THAT(take_all(reader).lost_before, ::testing::ElementsAre(0u)) << "a fresh start, not a gap";
}

TEST(CaptureReader, AfterALongStallTheValveAndTheOverflowAreCountedWhereTheAudioWasLost) {
    auto ring = std::make_shared<CaptureRing>(CAPTURE_RING_SAMPLES);
    CaptureReader reader(ring);
    reader.start_sending();

    ring->push(Samples(CAPTURE_RING_SAMPLES + 2000, 1));  // half a second and more: 2000 overflow
    // The oldest frame, then the valve keeps the newest frame behind it: 22 080 shed.
    auto first = take_all(reader);
    EXPECT_THAT(first.lost_before, ::testing::ElementsAre(0u, 22080u));
    EXPECT_THAT(first.queued_behind, ::testing::ElementsAre(23040u, 0u));
    ring->push(Samples(960, 1));  // live again: the overflow lies right before it
    EXPECT_THAT(take_all(reader).lost_before, ::testing::ElementsAre(2000u));

    EXPECT_EQ(reader.take_dropped_frames(), 25u);  // 24 080 samples: 80 carried
    ring->push(Samples(FRAME_SAMPLES + CAPTURE_VALVE_SAMPLES + 880, 1));
    EXPECT_THAT(take_all(reader).lost_before, ::testing::ElementsAre(0u, 9520u));
    EXPECT_EQ(reader.take_dropped_frames(), 10u);  // 80 + 9520
    EXPECT_EQ(reader.take_dropped_frames(), 0u);
}

}  // namespace
}  // namespace varnel
