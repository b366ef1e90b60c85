#include "opus_fec.hpp"

#include <opus.h>

namespace varnel::testing {

bool carries_fec(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return false;
    const int config = packet[0] >> 3;
    if (config >= 16) return false;  // CELT only
    const unsigned char* frames[48] = {};
    opus_int16 sizes[48] = {};
    const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), nullptr, frames,
                                        sizes, nullptr);
    if (count <= 0 || sizes[0] == 0) return false;
    // The first frame's range coder starts with one voice-activity flag per 20 ms SILK frame,
    // then the LBRR flag, per channel.
    const int per_frame = opus_packet_get_samples_per_frame(packet.data(), 48000);
    const int silk_frames = per_frame > 960 ? per_frame / 960 : 1;
    bool lbrr = (frames[0][0] >> (7 - silk_frames)) & 1;
    if (opus_packet_get_nb_channels(packet.data()) == 2) lbrr = lbrr || ((frames[0][0] >> (6 - 2 * silk_frames)) & 1);
    return lbrr;
}

}  // namespace varnel::testing
