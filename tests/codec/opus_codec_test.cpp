#include "codec/opus_codec.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/rms.hpp"
#include "opus_fec.hpp"
#include "speech_signal.hpp"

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

// ---- Following the remote's terms -------------------------------------------------------

// Each 20 ms frame of `pcm`, encoded in order.
std::vector<Packet> encode_all(Encoder& enc, const Samples& pcm) {
    std::vector<Packet> packets;
    for (std::size_t at = 0; at + 960 <= pcm.size(); at += 960) {
        auto packet = enc.encode(std::span<const std::int16_t>(pcm).subspan(at, 960));
        EXPECT_TRUE(packet.ok()) << packet.error();
        if (packet) packets.push_back(std::move(packet).value());
    }
    return packets;
}

double bitrate_bps(const std::vector<Packet>& packets) {
    std::size_t bytes = 0;
    for (const Packet& p : packets) bytes += p.size();
    return static_cast<double>(bytes) * 8.0 / (static_cast<double>(packets.size()) * 0.020);
}

// What the answer asks for shows in the packets; what it does not ask for changes nothing:
// then the packets are exactly those of an encoder left as created.
TEST(Encoder, FollowsTheRemoteTerms) {
    const Samples speech = testing::speech_like(48000 * 4);
    Encoder untouched = make_encoder();
    const std::vector<Packet> as_created = encode_all(untouched, speech);
    const double own_rate = bitrate_bps(as_created);
    EXPECT_GT(own_rate, 40000.0) << "libopus's own target for our frames is 51 kbit/s";

    using Check = std::function<void(const std::vector<Packet>&)>;
    const Check unchanged = [&](const std::vector<Packet>& packets) { EXPECT_EQ(packets, as_created); };
    struct Case {
        const char* name;
        OpusSendTerms terms;
        Samples input;
        Check check;
    };
    const Case cases[] = {
        {"nothing asked", {}, speech, unchanged},
        {"maxaveragebitrate above our own", {.max_average_bitrate = 64000}, speech, unchanged},
        {"maxaveragebitrate out of range", {.max_average_bitrate = 5999}, speech, unchanged},
        {"maxplaybackrate of full band", {.max_playback_rate = 48000}, speech, unchanged},
        {"maxaveragebitrate below our own", {.max_average_bitrate = 24000}, speech,
         [](const std::vector<Packet>& packets) {
             EXPECT_LE(bitrate_bps(packets), 24000.0 * 1.05);
             EXPECT_GE(bitrate_bps(packets), 24000.0 * 0.8);
         }},
        {"maxplaybackrate 16 kHz: wideband at most", {.max_playback_rate = 16000}, speech,
         [](const std::vector<Packet>& packets) {
             for (const Packet& p : packets) EXPECT_LE(opus_packet_get_bandwidth(p.data()), OPUS_BANDWIDTH_WIDEBAND);
         }},
        {"cbr", {.cbr = true}, speech,
         [](const std::vector<Packet>& packets) {
             for (const Packet& p : packets) EXPECT_EQ(p.size(), packets.front().size());
         }},
        {"usedtx: silence goes out as 1-byte packets", {.dtx = true}, Samples(48000, 0),
         [](const std::vector<Packet>& packets) {
             const auto tiny = std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return p.size() <= 2; });
             EXPECT_GE(tiny, 30) << "of " << packets.size();
         }},
        {"useinbandfec with no loss expected: no redundancy", {.inband_fec = true}, speech,
         [](const std::vector<Packet>& packets) {
             EXPECT_EQ(std::count_if(packets.begin(), packets.end(), testing::carries_fec), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder enc = make_encoder();
        ASSERT_TRUE(enc.follow(c.terms).ok());
        c.check(encode_all(enc, c.input));
    }
}

// With the answer's useinbandfec=1 and the loss rates of real links (1, 3, 5 %), most packets
// of speech carry the previous frame again, from the second packet on and at the same
// bitrate, and a frame lost on the way is rebuilt from the next packet far better than
// concealment guesses it.
TEST(Encoder, InBandFecRebuildsLostFramesAtTheLossOfRealLinks) {
    const Samples speech = testing::speech_like(48000 * 4);
    Encoder plain = make_encoder();
    const double plain_rate = bitrate_bps(encode_all(plain, speech));
    for (int loss : {1, 3, 5}) {
        SCOPED_TRACE(std::to_string(loss) + " %");
        Encoder enc = make_encoder();
        ASSERT_TRUE(enc.follow({.inband_fec = true}).ok());
        ASSERT_TRUE(enc.set_expected_loss(loss).ok());
        const std::vector<Packet> packets = encode_all(enc, speech);
        const auto with_fec = std::count_if(packets.begin(), packets.end(), testing::carries_fec);
        EXPECT_GE(with_fec, static_cast<long>(packets.size() * 6 / 10)) << "of " << packets.size();
        EXPECT_TRUE(testing::carries_fec(packets[1])) << "from the first packet that can";
        EXPECT_NEAR(bitrate_bps(packets), plain_rate, 0.05 * plain_rate);

        // Lose every 10th packet whose successor carries FEC; compare the rebuilt frame and
        // the concealed one with what the lost packet itself decodes to.
        Decoder reference = make_decoder(), rebuilt = make_decoder(), concealed = make_decoder();
        Samples want(960), fec(960), plc(960);
        double fec_error = 0.0, plc_error = 0.0;
        int lost = 0;
        for (std::size_t k = 0; k + 1 < packets.size(); ++k) {
            ASSERT_TRUE(reference.decode_into(packets[k], want));
            if (k % 10 == 5 && testing::carries_fec(packets[k + 1]) && rms_i16(want) > 0.02f) {
                ASSERT_EQ(rebuilt.recover_into(packets[k + 1], fec).count(), 960u);
                ASSERT_EQ(concealed.conceal_into(plc).count(), 960u);
                fec_error += error_rms(fec, want);
                plc_error += error_rms(plc, want);
                ++lost;
            } else {
                ASSERT_TRUE(rebuilt.decode_into(packets[k], fec));
                ASSERT_TRUE(concealed.decode_into(packets[k], plc));
            }
        }
        ASSERT_GE(lost, 10);
        EXPECT_LT(fec_error, 0.5 * plc_error) << "FEC " << fec_error / lost << ", concealment " << plc_error / lost;
    }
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
