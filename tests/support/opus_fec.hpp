// Whether an Opus packet carries in-band FEC: the low-bitrate redundancy (LBRR) of the frame
// before it, which a receiver that lost that frame decodes in its place. Read from the SILK
// layer's header flags, as libopus 1.5's opus_packet_has_lbrr() does; packets without a SILK
// layer (CELT only) carry none.
#pragma once

#include <cstdint>
#include <span>

namespace varnel::testing {

bool carries_fec(std::span<const std::uint8_t> packet);

}  // namespace varnel::testing
