// Opus for the one format that crosses the network: 48 kHz mono, 20 ms frames of 960 samples.
// Encoder: the session loop encodes one microphone frame per tick. Decoder: each remote
// playback task owns one. Neither is shared between threads; both are move-only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace varnel {

class Encoder {
public:
    static Result<Encoder> create();
    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    Result<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> pcm);

private:
    explicit Encoder(OpusEncoder* state) : state_(state) {}
    OpusEncoder* state_;
};

class Decoder {
public:
    static Result<Decoder> create();
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    Result<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> packet);

private:
    explicit Decoder(OpusDecoder* state) : state_(state) {}
    OpusDecoder* state_;
};

}  // namespace varnel
