// The device callbacks' arithmetic, driven through DeviceBackend on the fake layer: sample
// conversions, down-mixing, resampling, ring overflow, refills and poisoned rings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "audio/device_backend/stream_callbacks.hpp"
#include "backend_harness.hpp"

namespace varnel::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

TEST(SampleConversion, DeviceAndRingConversionsMatchTheTable) {
    struct Case {
        float x;
        std::int16_t i16;
        std::uint16_t u16;
        std::int16_t capture;
    };
    const Case cases[] = {
        {1.0f, 32767, 65535, 32767},     {-1.0f, -32768, 0, -32767},      {0.5f, 16384, 49152, 16383},
        {1.5f, 32767, 65535, 32767},     {-1.5f, -32768, 0, -32767},      {0.0f, 0, 32768, 0},
        {-0.00001f, 0, 32768, 0},        {0.06103515625f, 2000, 34768, 1999}, {NaN, 0, 32768, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(to_device<std::int16_t>(c.x), c.i16);
        EXPECT_EQ(to_device<std::uint16_t>(c.x), c.u16);
        EXPECT_EQ(to_capture(c.x), c.capture);
    }
    EXPECT_EQ(to_device<float>(1.5f), 1.5f);  // floats are written unclamped
    EXPECT_EQ(to_float(std::uint16_t{32768}), 0.0f);
    EXPECT_EQ(to_float(std::uint16_t{0}), -1.0f);
    EXPECT_EQ(to_float(std::int16_t{-32768}), -1.0f);
}

TEST(CaptureCallback, BlocksArriveInTheRingAsMono48kHz) {
    struct Case {
        const char* name;
        DeviceConfig device;
        std::vector<std::vector<double>> blocks;
        std::vector<std::int16_t> ring;
    };
    const Case cases[] = {
        // mono [0.06103515625, -1.0], delayed one sample by the resampler, -1.0 -> -32767.
        {"stereo I16", {48000, 2, SampleFormat::I16}, {{1000, 3000, -32768, -32768}, {0, 0}}, {0, 1999, -32767}},
        // A short last frame is still divided by the full channel count.
        {"short last frame", {48000, 2, SampleFormat::I16}, {{16384, 16384, 16384}, {0, 0}}, {0, 16383, 8191}},
        {"mono U16", {48000, 1, SampleFormat::U16}, {{32768, 0}, {32768}}, {0, 0, -32767}},
        // A NaN input makes the interpolated samples next to it NaN, and those become 0.
        {"F32 clamped, NaN silent", {48000, 1, SampleFormat::F32}, {{2.0, -2.0, 0.0}, {NaN}, {0}}, {0, 32767, -32767, 0, 0}},
        {"empty block", {48000, 3, SampleFormat::I16}, {{}, {3000, 3000, 3000}, {0, 0, 0}}, {0, 2999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScript script;
        script.input_config = c.device;
        auto opened = open_fake(script);
        for (const auto& block : c.blocks) ASSERT_TRUE(feed_as(*opened.layer, c.device.format, block));
        EXPECT_THAT(drain(*opened.pipes.capture), ElementsAreArray(c.ring));
    }
}

// A 44.1 kHz stereo microphone gives 48 kHz output whatever the block split (the resampler
// carries its phase), at the right rate.
TEST(CaptureCallback, ResamplingDoesNotDependOnTheBlockSplit) {
    constexpr std::size_t frames = 44100 / 5;  // 200 ms
    std::vector<float> signal;
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 44100.0));
        signal.push_back(v);
        signal.push_back(v);
    }
    std::vector<std::vector<std::int16_t>> results;
    for (std::size_t split : {441u, 1u, 300u, 7u}) {
        FakeScript script;
        script.input_config = DeviceConfig{44100, 2, SampleFormat::F32};
        auto opened = open_fake(script);
        for (std::size_t at = 0; at < frames; at += split) {
            const std::size_t n = std::min(split, frames - at);
            ASSERT_TRUE(opened.layer->feed<float>(std::span<const float>(signal).subspan(at * 2, n * 2)));
        }
        results.push_back(drain(*opened.pipes.capture));
    }
    EXPECT_NEAR(static_cast<double>(results[0].size()), 9600.0, 1.0);
    // Up to the rounding of the resampler's position: at most one sample more or less at the
    // end, and the same values (within one step) before that.
    for (std::size_t i = 1; i < results.size(); ++i) {
        const std::size_t common = std::min(results[i].size(), results[0].size());
        ASSERT_LE(std::max(results[i].size(), results[0].size()) - common, 1u);
        for (std::size_t k = 0; k < common; ++k) ASSERT_NEAR(results[i][k], results[0][k], 1) << k;
    }
}

TEST(CaptureCallback, AFullRingKeepsItsOldestAndCountsTheRest) {
    FakeScript script;
    script.input_config = DeviceConfig{48000, 1, SampleFormat::I16};
    auto opened = open_fake(script);
    auto& capture = *opened.pipes.capture;
    capture.run_locked([](SampleRing& r) { r.push_drop_newest(std::vector<std::int16_t>(23990, 7)); });

    ASSERT_TRUE(opened.layer->feed<std::int16_t>(std::vector<std::int16_t>(20, 100)));

    EXPECT_EQ(ring_size(capture), CAPTURE_RING_SAMPLES);
    EXPECT_EQ(capture.with_lock([](SampleRing& r) { return r.dropped(); }), 10u);
}

TEST(StreamCallbacks, APoisonedRingIsSkippedWithoutCounting) {
    FakeScript script;
    script.input_config = DeviceConfig{48000, 1, SampleFormat::I16};
    script.output_config = DeviceConfig{48000, 1, SampleFormat::I16};
    auto opened = open_fake(script);
    opened.pipes.playback->run_locked([](SampleRing& r) { r.push_drop_oldest(std::vector<std::int16_t>(960, 5000)); });
    opened.pipes.capture->poison_for_test();
    opened.pipes.playback->poison_for_test();

    EXPECT_TRUE(opened.layer->feed<std::int16_t>(std::vector<std::int16_t>(100, 100)));
    EXPECT_THAT(pull_as(*opened.layer, SampleFormat::I16, 960), Each(0.0));
}

TEST(PlaybackCallback, AnEmptyRingPlaysSilenceInTheDeviceFormat) {
    struct Case {
        SampleFormat format;
        double silence;
    };
    for (const auto& c : {Case{SampleFormat::I16, 0.0}, Case{SampleFormat::U16, 32768.0}, Case{SampleFormat::F32, 0.0}}) {
        SCOPED_TRACE(short_name(c.format));
        FakeScript script;
        script.output_config = DeviceConfig{48000, 2, c.format};
        auto opened = open_fake(script);
        for (std::size_t n : {1024u, 2u, 1000u}) EXPECT_THAT(pull_as(*opened.layer, c.format, n), Each(c.silence));
    }
}

// 48 kHz stereo speaker, ring holding the ramp 1..1000: a 512-frame callback runs two
// refills (960 samples taken), plays 512 and keeps 448 pending; the next 448 frames come from
// pending without touching the ring; the one after refills again.
TEST(PlaybackCallback, RefillsIn480SampleStepsAndKeepsTheRestPending) {
    FakeScript script;
    script.output_config = DeviceConfig{48000, 2, SampleFormat::I16};
    auto opened = open_fake(script);
    auto& playback = *opened.pipes.playback;
    std::vector<std::int16_t> ramp(1000);
    std::iota(ramp.begin(), ramp.end(), std::int16_t{1});
    playback.run_locked([&](SampleRing& r) { r.push_drop_oldest(ramp); });

    auto expect_frames = [](const std::vector<double>& buffer, double first) {
        for (std::size_t f = 0; f < buffer.size() / 2; ++f) {
            ASSERT_EQ(buffer[2 * f], first + static_cast<double>(f)) << f;
            ASSERT_EQ(buffer[2 * f + 1], buffer[2 * f]) << f;
        }
    };
    expect_frames(pull_as(*opened.layer, SampleFormat::I16, 2 * 512), 0.0);  // one sample of resampler delay
    EXPECT_EQ(ring_size(playback), 40u);
    expect_frames(pull_as(*opened.layer, SampleFormat::I16, 2 * 448), 512.0);
    EXPECT_EQ(ring_size(playback), 40u);
    expect_frames(pull_as(*opened.layer, SampleFormat::I16, 2 * 1), 960.0);
    EXPECT_EQ(ring_size(playback), 0u);
}

// A 44.1 kHz speaker consumes the 48 kHz ring at the right rate: 441 frames per 480 samples.
TEST(PlaybackCallback, ResamplesToTheDeviceRate) {
    FakeScript script;
    script.output_config = DeviceConfig{44100, 1, SampleFormat::F32};
    auto opened = open_fake(script);
    auto& playback = *opened.pipes.playback;
    playback.run_locked([](SampleRing& r) { r.push_drop_oldest(std::vector<std::int16_t>(48000, 16384)); });

    for (int i = 0; i < 50; ++i) pull_as(*opened.layer, SampleFormat::F32, 441);  // 500 ms
    EXPECT_NEAR(static_cast<double>(ring_size(playback)), 24000.0, 480.0);
    const auto tail = pull_as(*opened.layer, SampleFormat::F32, 441);
    EXPECT_THAT(tail, Each(0.5));
}

}  // namespace
}  // namespace varnel::testing
