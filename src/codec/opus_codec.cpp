#include "codec/opus_codec.hpp"

#include <opus.h>

#include <limits>
#include <string>
#include <utility>

namespace varnel {

namespace {
constexpr opus_int32 OPUS_RATE_HZ = 48000;
constexpr int OPUS_CHANNELS = 1;
constexpr std::size_t ENCODE_FRAME_SAMPLES = 960;   // 20 ms at 48 kHz
constexpr std::size_t MAX_PACKET_BYTES = 1275;      // largest single-frame Opus packet
constexpr std::size_t MAX_DECODE_SAMPLES = 5760;    // 120 ms at 48 kHz, the longest packet

Error coded_error(const char* what, int code) {
    return make_error(std::string(what) + " (" + std::to_string(code) + ")");
}
}  // namespace

// ---- Encoder ----

Result<Encoder> Encoder::create() {
    int err = OPUS_OK;
    OpusEncoder* state =
        opus_encoder_create(OPUS_RATE_HZ, OPUS_CHANNELS, OPUS_APPLICATION_VOIP, &err);
    if (state == nullptr || err != OPUS_OK) {
        if (state != nullptr) opus_encoder_destroy(state);
        return coded_error("opus encoder init failed", err);
    }
    return Encoder(state);
}

Encoder::Encoder(Encoder&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        if (state_ != nullptr) opus_encoder_destroy(state_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

Encoder::~Encoder() {
    if (state_ != nullptr) opus_encoder_destroy(state_);
}

Result<std::vector<std::uint8_t>> Encoder::encode(std::span<const std::int16_t> pcm) {
    if (pcm.size() != ENCODE_FRAME_SAMPLES) {
        return make_error("opus frame must be " + std::to_string(ENCODE_FRAME_SAMPLES) +
                          " samples, got " + std::to_string(pcm.size()));
    }
    // A moved-from encoder has no state to encode with.
    if (state_ == nullptr) return coded_error("opus encode failed", OPUS_INVALID_STATE);
    std::vector<std::uint8_t> packet(MAX_PACKET_BYTES);
    const opus_int32 n =
        opus_encode(state_, pcm.data(), static_cast<int>(ENCODE_FRAME_SAMPLES), packet.data(),
                    static_cast<opus_int32>(MAX_PACKET_BYTES));
    if (n < 0) return coded_error("opus encode failed", n);
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

// ---- Decoder ----

Result<Decoder> Decoder::create() {
    int err = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(OPUS_RATE_HZ, OPUS_CHANNELS, &err);
    if (state == nullptr || err != OPUS_OK) {
        if (state != nullptr) opus_decoder_destroy(state);
        return coded_error("opus decoder init failed", err);
    }
    return Decoder(state);
}

Decoder::Decoder(Decoder&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        if (state_ != nullptr) opus_decoder_destroy(state_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

Decoder::~Decoder() {
    if (state_ != nullptr) opus_decoder_destroy(state_);
}

Result<std::vector<std::int16_t>> Decoder::decode(std::span<const std::uint8_t> packet) {
    // libopus takes the length as a signed 32-bit count; a longer buffer would be truncated
    // to a wrong (possibly negative) length. No valid packet is anywhere near that size.
    if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return coded_error("opus decode failed", OPUS_INVALID_PACKET);
    }
    if (state_ == nullptr) return coded_error("opus decode failed", OPUS_INVALID_STATE);
    std::vector<std::int16_t> pcm(MAX_DECODE_SAMPLES);
    const int n = opus_decode(state_, packet.data(), static_cast<opus_int32>(packet.size()),
                              pcm.data(), static_cast<int>(MAX_DECODE_SAMPLES), 0);
    if (n < 0) return coded_error("opus decode failed", n);
    pcm.resize(static_cast<std::size_t>(n));
    return pcm;
}

}  // namespace varnel
