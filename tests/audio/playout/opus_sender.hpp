// A browser's Opus sender for the speaker tests: 20 ms packets of a signal, numbered as on the
// wire, with in-band FEC as Chromium sends it once the far end reports loss. With DTX on it
// sends what a WebRTC sender sends in silence: the first 1-byte packet of each pause, then
// nothing until the encoder codes a frame again (the numbering goes on, the timestamps jump);
// or, as other senders do, every 1-byte packet.
#pragma once

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "audio/rtp_packet.hpp"

namespace varnel::testing {

inline constexpr std::size_t PACKET_SAMPLES = 960;  // 20 ms
inline constexpr double PACKET_MS = 20.0;

inline double tone(std::size_t sample) {
    return 0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(sample) / 48000.0);
}

class OpusSender {
public:
    using Signal = std::function<double(std::size_t sample)>;
    enum class Dtx { Off, FirstOfEachPause, Every };

    explicit OpusSender(Signal signal, Dtx dtx = Dtx::Off) : signal_(std::move(signal)), dtx_(dtx) {
        int err = 0;
        encoder_.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
        EXPECT_EQ(err, OPUS_OK);
        opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(32000));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_PACKET_LOSS_PERC(10));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_DTX(dtx == Dtx::Off ? 0 : 1));
    }

    // Frame `k` of the signal as it goes on the wire (nullopt: not sent, a DTX pause), with
    // sequence numbers and timestamps counting on from the given starting points (wrapping
    // as on the wire). Frames must be asked for in order.
    std::optional<RtpPacket> frame(std::size_t k, std::uint32_t ssrc = 0x1234, std::uint16_t seq0 = 65500,
                                   std::uint32_t ts0 = 4294960000u) {
        std::vector<opus_int16> pcm(PACKET_SAMPLES);
        for (std::size_t i = 0; i < PACKET_SAMPLES; ++i) {
            pcm[i] = static_cast<opus_int16>(std::lround(32767.0 * signal_(k * PACKET_SAMPLES + i)));
        }
        RtpPacket p;
        const int n = opus_encode(encoder_.get(), pcm.data(), static_cast<int>(PACKET_SAMPLES), p.payload.data(),
                                  static_cast<opus_int32>(p.payload.size()));
        EXPECT_GT(n, 0);
        const bool dtx = n <= 2;
        const bool send = !dtx || dtx_ == Dtx::Every || !in_pause_;
        in_pause_ = dtx;
        if (!send) return std::nullopt;
        p.size = static_cast<std::uint16_t>(n);
        p.seq = static_cast<std::uint16_t>(seq0 + sent_++);
        p.timestamp = static_cast<std::uint32_t>(ts0 + k * PACKET_SAMPLES);
        p.ssrc = ssrc;
        return p;
    }

    // Frame `k` of a sender that sends every frame.
    RtpPacket packet(std::size_t k, std::uint32_t ssrc = 0x1234, std::uint16_t seq0 = 65500,
                     std::uint32_t ts0 = 4294960000u) {
        std::optional<RtpPacket> p = frame(k, ssrc, seq0, ts0);
        EXPECT_TRUE(p.has_value());
        return p.value_or(RtpPacket{});
    }

private:
    struct Destroy {
        void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
    };
    Signal signal_;
    Dtx dtx_;
    std::unique_ptr<OpusEncoder, Destroy> encoder_;
    std::size_t sent_ = 0;
    bool in_pause_ = false;
};

}  // namespace varnel::testing
