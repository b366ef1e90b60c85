#include "codec/opus_codec.hpp"

#include <opus.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace varnel {

namespace {
constexpr opus_int32 OPUS_RATE_HZ = 48000;
constexpr int OPUS_CHANNELS = 1;
constexpr std::size_t ENCODE_FRAME_SAMPLES = 960;   // 20 ms at 48 kHz
constexpr std::size_t MAX_PACKET_BYTES = 1275;      // largest single-frame Opus packet
constexpr std::size_t MAX_DECODE_SAMPLES = MAX_PACKET_SAMPLES;
// libopus's own target for our frames (OPUS_AUTO): 60 bit/s per frame per second plus one
// bit per sample.
constexpr opus_int32 AUTO_BITRATE_BPS = 60 * 50 + OPUS_RATE_HZ * OPUS_CHANNELS;
constexpr opus_int32 MIN_AVERAGE_BITRATE_BPS = 6000;
constexpr opus_int32 MAX_AVERAGE_BITRATE_BPS = 510000;

Error coded_error(const char* what, int code) {
    return make_error(std::string(what) + " (" + std::to_string(code) + ")");
}
}  // namespace

void OpusStateDelete::operator()(OpusEncoder* state) const noexcept { opus_encoder_destroy(state); }
void OpusStateDelete::operator()(OpusDecoder* state) const noexcept { opus_decoder_destroy(state); }

// ---- Encoder ----

Result<Encoder> Encoder::create() {
    int err = OPUS_OK;
    Encoder encoder(opus_encoder_create(OPUS_RATE_HZ, OPUS_CHANNELS, OPUS_APPLICATION_VOIP, &err));
    if (!encoder.state_ || err != OPUS_OK) return coded_error("opus encoder init failed", err);
    return encoder;
}

Result<std::vector<std::uint8_t>> Encoder::encode(std::span<const std::int16_t> pcm) {
    if (pcm.size() != ENCODE_FRAME_SAMPLES) {
        return make_error("opus frame must be " + std::to_string(ENCODE_FRAME_SAMPLES) +
                          " samples, got " + std::to_string(pcm.size()));
    }
    // A moved-from encoder has no state to encode with.
    if (!state_) return coded_error("opus encode failed", OPUS_INVALID_STATE);
    std::vector<std::uint8_t> packet(MAX_PACKET_BYTES);
    const opus_int32 n =
        opus_encode(state_.get(), pcm.data(), static_cast<int>(ENCODE_FRAME_SAMPLES), packet.data(),
                    static_cast<opus_int32>(MAX_PACKET_BYTES));
    if (n < 0) return coded_error("opus encode failed", n);
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

namespace {

// The narrowest Opus band that covers what a decoder playing at `rate_hz` can render; full
// band needs no limit.
std::optional<int> band_for_playback_rate(opus_int32 rate_hz) {
    if (rate_hz <= 8000) return OPUS_BANDWIDTH_NARROWBAND;
    if (rate_hz <= 12000) return OPUS_BANDWIDTH_MEDIUMBAND;
    if (rate_hz <= 16000) return OPUS_BANDWIDTH_WIDEBAND;
    if (rate_hz <= 24000) return OPUS_BANDWIDTH_SUPERWIDEBAND;
    return std::nullopt;
}

}  // namespace

Status Encoder::follow(const OpusSendTerms& terms) {
    if (!state_) return coded_error("opus encoder setting failed", OPUS_INVALID_STATE);
    OpusEncoder* st = state_.get();
    auto set = [](int code) -> Status {
        if (code != OPUS_OK) return coded_error("opus encoder setting failed", code);
        return {};
    };
    if (terms.max_average_bitrate && *terms.max_average_bitrate >= MIN_AVERAGE_BITRATE_BPS &&
        *terms.max_average_bitrate <= MAX_AVERAGE_BITRATE_BPS &&
        *terms.max_average_bitrate < AUTO_BITRATE_BPS) {
        if (Status s = set(opus_encoder_ctl(st, OPUS_SET_BITRATE(*terms.max_average_bitrate))); !s) return s;
    }
    if (terms.max_playback_rate && *terms.max_playback_rate >= 8000 && *terms.max_playback_rate <= 48000) {
        if (std::optional<int> band = band_for_playback_rate(*terms.max_playback_rate)) {
            if (Status s = set(opus_encoder_ctl(st, OPUS_SET_MAX_BANDWIDTH(*band))); !s) return s;
        }
    }
    if (terms.cbr) {
        if (Status s = set(opus_encoder_ctl(st, OPUS_SET_VBR(0))); !s) return s;
    }
    if (terms.dtx) {
        if (Status s = set(opus_encoder_ctl(st, OPUS_SET_DTX(1))); !s) return s;
    }
    if (terms.inband_fec) {
        if (Status s = set(opus_encoder_ctl(st, OPUS_SET_INBAND_FEC(1))); !s) return s;
        // FEC rides in the SILK layer. Left to guess, libopus codes the first few hundred ms,
        // and tonal stretches, with CELT alone, which carries none.
        if (Status s = set(opus_encoder_ctl(st, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE))); !s) return s;
    }
    return {};
}

Status Encoder::set_expected_loss(int percent) {
    if (!state_) return coded_error("opus encoder setting failed", OPUS_INVALID_STATE);
    const int code = opus_encoder_ctl(state_.get(), OPUS_SET_PACKET_LOSS_PERC(std::clamp(percent, 0, 100)));
    if (code != OPUS_OK) return coded_error("opus encoder setting failed", code);
    return {};
}

// ---- Decoder ----

Result<Decoder> Decoder::create() {
    int err = OPUS_OK;
    Decoder decoder(opus_decoder_create(OPUS_RATE_HZ, OPUS_CHANNELS, &err));
    if (!decoder.state_ || err != OPUS_OK) return coded_error("opus decoder init failed", err);
    return decoder;
}

Result<std::vector<std::int16_t>> Decoder::decode(std::span<const std::uint8_t> packet) {
    std::vector<std::int16_t> pcm(MAX_DECODE_SAMPLES);
    const DecodeResult n = run(packet.data(), packet.size(), pcm, 0);
    if (!n) return make_error(n.message());
    pcm.resize(n.count());
    return pcm;
}

DecodeResult Decoder::decode_into(std::span<const std::uint8_t> packet, std::span<std::int16_t> out) {
    // An empty packet would make libopus conceal 120 ms; an empty payload is no packet.
    if (packet.empty()) return DecodeResult::failure(OPUS_INVALID_PACKET);
    return run(packet.data(), packet.size(), out, 0);
}

DecodeResult Decoder::conceal_into(std::span<std::int16_t> out) { return run(nullptr, 0, out, 0); }

DecodeResult Decoder::recover_into(std::span<const std::uint8_t> next, std::span<std::int16_t> out) {
    if (next.empty()) return conceal_into(out);
    return run(next.data(), next.size(), out, 1);
}

void Decoder::reset() {
    if (state_) opus_decoder_ctl(state_.get(), OPUS_RESET_STATE);
}

DecodeResult Decoder::packet_samples(std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return DecodeResult::failure(OPUS_INVALID_PACKET);
    }
    const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), OPUS_RATE_HZ);
    if (n < 0) return DecodeResult::failure(n);
    if (n == 0 || static_cast<std::size_t>(n) > MAX_DECODE_SAMPLES) return DecodeResult::failure(OPUS_INVALID_PACKET);
    return DecodeResult::samples(static_cast<std::size_t>(n));
}

DecodeResult Decoder::run(const std::uint8_t* data, std::size_t size, std::span<std::int16_t> out, int fec) {
    // libopus takes the length as a signed 32-bit count; a longer buffer would be truncated
    // to a wrong (possibly negative) length. No valid packet is anywhere near that size.
    if (size > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return DecodeResult::failure(OPUS_INVALID_PACKET);
    }
    if (!state_) return DecodeResult::failure(OPUS_INVALID_STATE);
    const int room = static_cast<int>(std::min(out.size(), MAX_DECODE_SAMPLES));
    const int n = opus_decode(state_.get(), data, static_cast<opus_int32>(size), out.data(), room, fec);
    if (n < 0) return DecodeResult::failure(n);
    return DecodeResult::samples(static_cast<std::size_t>(n));
}

std::string DecodeResult::message() const {
    return "opus decode failed (" + std::to_string(code()) + ")";
}

}  // namespace varnel
