#include "codec/opus_packet.hpp"

#include <opus.h>

#include <array>

namespace varnel {

// RFC 6716, 4.2.3: a SILK layer (SILK-only and hybrid modes, configurations 0 to 15) starts
// with one voice-activity bit per SILK frame and then one LBRR bit, per channel, each coded
// at a probability of one half; the range coder sends such leading symbols as the top bits
// of the first byte.
bool carries_fec(std::span<const std::uint8_t> packet) {
    if (packet.size() < 2) return false;
    const int config = packet[0] >> 3;
    if (config >= 16) return false;  // CELT only: no SILK layer
    const std::array<int, 4> frame_ms_by_size = {10, 20, 40, 60};
    const int frame_ms = config >= 12 ? (config % 2 == 0 ? 10 : 20) : frame_ms_by_size[static_cast<std::size_t>(config % 4)];
    const int silk_frames = frame_ms <= 20 ? 1 : frame_ms / 20;

    const unsigned char* frames[48];
    opus_int16 sizes[48];
    const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), nullptr, frames, sizes,
                                        nullptr);
    if (count <= 0 || sizes[0] < 1) return false;
    const int channels = opus_packet_get_nb_channels(packet.data());
    for (int c = 0; c < channels; ++c) {
        if (frames[0][0] & (0x80 >> ((c + 1) * (silk_frames + 1) - 1))) return true;
    }
    return false;
}

}  // namespace varnel
