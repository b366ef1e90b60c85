#include "codec/opus_codec.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <memory>
#include <span>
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


// Decoding into the caller's storage: sample counts on success, the libopus code otherwise,
// and the error text only when asked for.
TEST(Decoder, DecodesIntoCallerStorageWithErrorsAsValues) {
    Encoder enc = make_encoder();
    Decoder dec = make_decoder();
    const Packet packet = enc.encode(tone_frame(0)).value();
    Samples out(960), small(480), odd(100);

    struct Case {
        const char* name;
        DecodeResult result;
        std::size_t samples;  // when it succeeds
        int code;             // when it fails
    };
    const Case cases[] = {
        {"a packet", dec.decode_into(packet, out), 960, 0},
        {"room for half of it", dec.decode_into(packet, small), 0, -2},
        {"an empty payload is no packet", dec.decode_into(Packet{}, out), 0, -4},
        {"10 ms of concealment", dec.conceal_into(small), 480, 0},
        {"concealment of no whole 2.5 ms step", dec.conceal_into(odd), 0, -1},
        {"the packet's length from its header", Decoder::packet_samples(packet), 960, 0},
        {"a header without its frame count", Decoder::packet_samples(Packet{0x03}), 0, -4},
        {"no header at all", Decoder::packet_samples(Packet{}), 0, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.ok(), c.code == 0);
        EXPECT_EQ(c.result.count(), c.samples);
        EXPECT_EQ(c.result.code(), c.code);
        if (c.code != 0) {
            EXPECT_EQ(c.result.message(), "opus decode failed (" + std::to_string(c.code) + ")");
        }
    }
}

// Frame `index` of a voiced sound: a 150 Hz fundamental with its harmonics, slowly varying.
Samples voice_frame(std::size_t index) {
    Samples frame(960);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const double t = static_cast<double>(index * 960 + i) / 48000.0;
        double x = 0.0;
        for (int h = 1; h <= 8; ++h) x += std::sin(2 * std::numbers::pi * 150.0 * h * t * (1.0 + 0.05 * std::sin(3 * t))) / h;
        frame[i] = static_cast<std::int16_t>(0.15 * 32767.0 * x);
    }
    return frame;
}

double error_rms(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::pow((a[i] - b[i]) / 32768.0, 2);
    return std::sqrt(sum / static_cast<double>(a.size()));
}

// With in-band FEC on (as browsers send it once loss is reported), the packet after a lost
// one rebuilds it far better than concealment guesses it; decoding then goes on normally.
TEST(Decoder, RebuildsALostPacketFromTheNextOnesFec) {
    int err = 0;
    std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> fec_encoder(
        opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err), opus_encoder_destroy);
    ASSERT_EQ(err, OPUS_OK);
    opus_encoder_ctl(fec_encoder.get(), OPUS_SET_BITRATE(32000));
    opus_encoder_ctl(fec_encoder.get(), OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(fec_encoder.get(), OPUS_SET_PACKET_LOSS_PERC(10));
    std::vector<Packet> packets;
    for (std::size_t k = 0; k < 30; ++k) {
        Packet p(1275);
        const Samples pcm = voice_frame(k);
        const int n = opus_encode(fec_encoder.get(), pcm.data(), 960, p.data(), static_cast<opus_int32>(p.size()));
        ASSERT_GT(n, 0);
        p.resize(static_cast<std::size_t>(n));
        packets.push_back(std::move(p));
    }
    constexpr std::size_t LOST = 20;
    Decoder reference = make_decoder(), rebuilt = make_decoder(), concealed = make_decoder();
    Samples want(960), fec(960), plc(960), scratch(960);
    for (std::size_t k = 0; k < LOST; ++k) {
        ASSERT_TRUE(reference.decode_into(packets[k], scratch));
        ASSERT_TRUE(rebuilt.decode_into(packets[k], scratch));
        ASSERT_TRUE(concealed.decode_into(packets[k], scratch));
    }
    ASSERT_TRUE(reference.decode_into(packets[LOST], want));
    ASSERT_EQ(rebuilt.recover_into(packets[LOST + 1], fec).count(), 960u);
    ASSERT_EQ(concealed.conceal_into(plc).count(), 960u);
    EXPECT_LT(error_rms(fec, want), 0.5 * error_rms(plc, want))
        << "FEC " << error_rms(fec, want) << ", concealment " << error_rms(plc, want);
    ASSERT_TRUE(reference.decode_into(packets[LOST + 1], want));
    ASSERT_EQ(rebuilt.decode_into(packets[LOST + 1], scratch).count(), 960u);
    EXPECT_LT(error_rms(scratch, want), 0.05);
}

// reset() forgets the stream: concealment after it has nothing to go on and is silence.
TEST(Decoder, ResetForgetsTheStream) {
    Encoder enc = make_encoder();
    Decoder dec = make_decoder();
    Samples out(960);
    for (std::size_t k = 0; k < 10; ++k) ASSERT_TRUE(dec.decode_into(enc.encode(tone_frame(k)).value(), out));
    Samples before_reset(960), after_reset(960);
    ASSERT_TRUE(dec.conceal_into(before_reset));
    EXPECT_GT(rms_i16(before_reset), 0.01f);
    dec.reset();
    ASSERT_TRUE(dec.conceal_into(after_reset));
    EXPECT_EQ(rms_i16(after_reset), 0.0f);
}

}  // namespace
}  // namespace varnel
