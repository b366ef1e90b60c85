// Opus for the one format that crosses the network: 48 kHz mono, 20 ms frames of 960 samples.
// Encoder: the session loop encodes every microphone frame with it, following the terms of the
// remote's answer and the loss the remote reports (opus_send_terms.hpp). Decoder: the speaker's
// playout buffer owns one and drives it from the output callback: packets, the in-band FEC of
// a following packet, and concealment of a lost one, each into storage the caller owns, so
// nothing allocates there. Neither is shared between threads; both are move-only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/opus_send_terms.hpp"
#include "util/result.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace varnel {

// Frees a libopus state; what Encoder and Decoder hold their state with.
struct OpusStateDelete {
    void operator()(OpusEncoder* state) const noexcept;
    void operator()(OpusDecoder* state) const noexcept;
};

class Encoder {
public:
    static Result<Encoder> create();

    Result<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> pcm);

    // Follows the remote's terms: in-band FEC when its decoder uses it (the signal then
    // counts as voice, so that every packet has the SILK layer that carries FEC), no more than
    // its average bitrate, no wider band than it plays, a constant bitrate or DTX when it
    // prefers them. Terms that ask for nothing leave the encoder as created, with libopus's
    // own choices: VBR at 51 kbit/s for our frames, full band, no FEC, no DTX. That bitrate
    // stays when FEC is on: it is well above the 32 kbit/s libopus needs to add FEC at full
    // band at an expected loss of 1-25 %, and the redundancy is paid within it, so the rate
    // on the wire is the same either way.
    Status follow(const OpusSendTerms& terms);
    // The share of packets (percent, 0-100) the encoder should expect to be lost. With
    // in-band FEC on, libopus adds the previous frame's redundancy to each packet of speech
    // once this is above 0, and codes more robustly as it rises.
    Status set_expected_loss(int percent);

private:
    explicit Encoder(OpusEncoder* state) : state_(state) {}
    std::unique_ptr<OpusEncoder, OpusStateDelete> state_;
};

// What a decode into caller storage gave: the number of samples written, or the negative
// libopus error code. Building it allocates nothing; message() makes the error text.
class DecodeResult {
public:
    static DecodeResult samples(std::size_t n) { return DecodeResult(static_cast<int>(n)); }
    static DecodeResult failure(int code) { return DecodeResult(code < 0 ? code : -1); }

    bool ok() const { return value_ >= 0; }
    explicit operator bool() const { return ok(); }
    std::size_t count() const { return ok() ? static_cast<std::size_t>(value_) : 0; }
    int code() const { return ok() ? 0 : value_; }
    // "opus decode failed ({code})".
    std::string message() const;

private:
    explicit DecodeResult(int value) : value_(value) {}
    int value_;
};

// The longest Opus packet: 120 ms at 48 kHz.
inline constexpr std::size_t MAX_PACKET_SAMPLES = 5760;

class Decoder {
public:
    static Result<Decoder> create();

    Result<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> packet);

    // One packet into `out`, which must have room for all of it (MAX_PACKET_SAMPLES always
    // does; packet_samples() tells the exact need).
    DecodeResult decode_into(std::span<const std::uint8_t> packet, std::span<std::int16_t> out);
    // Fills all of `out` with packet loss concealment: the audio that was missing. Its length
    // must be a multiple of 2.5 ms (120 samples) and match the missing duration.
    DecodeResult conceal_into(std::span<std::int16_t> out);
    // Fills all of `out` for a lost packet from the in-band FEC that `next`, the packet after
    // the lost one, carries; where it carries none, this is concealment as above.
    DecodeResult recover_into(std::span<const std::uint8_t> next, std::span<std::int16_t> out);
    // Forgets the stream decoded so far, as for a new sender.
    void reset();

    // The 48 kHz samples `packet` holds, from its table of contents alone, or the libopus
    // error for a packet that cannot be Opus (OPUS_INVALID_PACKET).
    static DecodeResult packet_samples(std::span<const std::uint8_t> packet);

private:
    DecodeResult run(const std::uint8_t* data, std::size_t size, std::span<std::int16_t> out, int fec);

    explicit Decoder(OpusDecoder* state) : state_(state) {}
    std::unique_ptr<OpusDecoder, OpusStateDelete> state_;
};

}  // namespace varnel
