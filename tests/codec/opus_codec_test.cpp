#include "codec/opus_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/rms.hpp"

namespace varnel {
namespace {

using Samples = std::vector<std::int16_t>;
using Packet = std::vector<std::uint8_t>;

Encoder make_encoder() {
    auto e = Encoder::create();
    EXPECT_TRUE(e.ok()) << e.error();
    return std::move(e).value();
}

Decoder make_decoder() {
    auto d = Decoder::create();
    EXPECT_TRUE(d.ok()) << d.error();
    return std::move(d).value();
}

// Frame `index` of a continuous 440 Hz sine at 0.3 of full scale.
Samples tone_frame(std::size_t index) {
    Samples frame(960);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const double t = static_cast<double>(index * 960 + i) / 48000.0;
        frame[i] = static_cast<std::int16_t>(0.3 * 32767.0 * std::sin(2 * std::numbers::pi * 440.0 * t));
    }
    return frame;
}

TEST(Encoder, AcceptsOnlyTwentyMillisecondFrames) {
    struct Case {
        std::size_t samples;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {959, "opus frame must be 960 samples, got 959"},
        {961, "opus frame must be 960 samples, got 961"},
        {0, "opus frame must be 960 samples, got 0"},
        {1920, "opus frame must be 960 samples, got 1920"},
        {960, ""},
    };
    Encoder enc = make_encoder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto packet = enc.encode(Samples(c.samples, 0));
        if (c.error.empty()) {
            ASSERT_TRUE(packet.ok()) << packet.error();
            EXPECT_GT(packet->size(), 0u);
            EXPECT_LE(packet->size(), 1275u);
        } else {
            ASSERT_FALSE(packet.ok());
            EXPECT_EQ(packet.error(), c.error);
        }
    }
}

// A rejected frame leaves the encoder exactly as it was: the packets that follow are the
// same as from an encoder that never saw it.
TEST(Encoder, RejectedFrameDoesNotTouchState) {
    Encoder clean = make_encoder();
    Encoder disturbed = make_encoder();
    for (std::size_t i = 0; i < 8; ++i) {
        if (i % 3 == 1) {
            ASSERT_FALSE(disturbed.encode(Samples(959, 1000)).ok());
            ASSERT_FALSE(disturbed.encode(Samples(961, -1000)).ok());
        }
        const auto a = clean.encode(tone_frame(i));
        const auto b = disturbed.encode(tone_frame(i));
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a.value(), b.value()) << "frame " << i;
    }
}

TEST(Decoder, RejectedPacketFailsAndNextPacketDecodes) {
    Encoder enc = make_encoder();
    Decoder dec = make_decoder();
    // TOC code 3 (several frames) without the frame-count byte: malformed.
    const Packet truncated = {0x03};
    // TOC code 3 announcing zero frames: malformed.
    const Packet zero_frames = {0x03, 0x00};
    for (const Packet& bad : {truncated, zero_frames}) {
        const auto r = dec.decode(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "opus decode failed (-4)");
        const auto good = enc.encode(tone_frame(0));
        ASSERT_TRUE(good.ok());
        const auto pcm = dec.decode(good.value());
        ASSERT_TRUE(pcm.ok()) << pcm.error();
        EXPECT_EQ(pcm->size(), 960u);
    }
}

// A 440 Hz tone survives the round trip: every packet gives one 960-sample frame, and once
// the codec has warmed up the decoded level matches the input level.
TEST(Codec, ToneRoundTrip) {
    Encoder enc = make_encoder();
    Decoder dec = make_decoder();
    const float input_rms = rms_i16(tone_frame(0));
    for (std::size_t i = 0; i < 25; ++i) {
        const auto packet = enc.encode(tone_frame(i));
        ASSERT_TRUE(packet.ok()) << packet.error();
        const auto pcm = dec.decode(packet.value());
        ASSERT_TRUE(pcm.ok()) << pcm.error();
        ASSERT_EQ(pcm->size(), 960u);
        if (i >= 5) {
            EXPECT_NEAR(rms_i16(pcm.value()), input_rms, 0.15 * input_rms) << "frame " << i;
        }
    }
}

TEST(Codec, MovedInstancesKeepWorking) {
    Encoder first = make_encoder();
    Encoder enc = std::move(first);
    Decoder dec = make_decoder();
    Decoder other = make_decoder();
    other = std::move(dec);
    const auto packet = enc.encode(tone_frame(0));
    ASSERT_TRUE(packet.ok());
    const auto pcm = other.decode(packet.value());
    ASSERT_TRUE(pcm.ok());
    EXPECT_EQ(pcm->size(), 960u);
}

}  // namespace
}  // namespace varnel
