// 20 ms Opus packets of a test signal, numbered the way a sender numbers them: what the
// speaker path receives from the network, for tests that drive the output side without one.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <span>
#include <vector>

#include "audio/rtp_packet.hpp"
#include "codec/opus_codec.hpp"

namespace varnel::testing {

// A sine of `hz` at `amplitude` (full scale 1.0), by 48 kHz sample number.
inline std::function<double(std::size_t)> sine(double hz, double amplitude) {
    return [=](std::size_t n) { return amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0); };
}

class OpusPackets {
public:
    explicit OpusPackets(std::function<double(std::size_t)> signal, std::uint32_t ssrc = 0x5eed)
        : signal_(std::move(signal)), encoder_(Encoder::create().value()), ssrc_(ssrc) {}

    // The next packet of the stream, stamped as arriving at `arrival`.
    RtpPacket next(Instant arrival = {}) {
        std::vector<std::int16_t> pcm(960);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<std::int16_t>(std::lround(32767.0 * signal_(count_ * 960 + i)));
        }
        const std::vector<std::uint8_t> opus = encoder_.encode(pcm).value();
        RtpPacket p;
        p.seq = static_cast<std::uint16_t>(count_);
        p.timestamp = static_cast<std::uint32_t>(count_ * 960);
        p.ssrc = ssrc_;
        p.arrival = arrival;
        p.size = static_cast<std::uint16_t>(opus.size());
        std::copy(opus.begin(), opus.end(), p.payload.begin());
        ++count_;
        return p;
    }

private:
    std::function<double(std::size_t)> signal_;
    Encoder encoder_;
    std::uint32_t ssrc_;
    std::size_t count_ = 0;
};

}  // namespace varnel::testing
