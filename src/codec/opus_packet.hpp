// What an Opus packet says about itself, read from its bytes without decoding it.
//
// carries_fec(): whether the packet holds in-band FEC (SILK's low-bitrate redundancy, LBRR)
// for the packet before it. An encoder with FEC on codes it only for frames it judges worth
// it, so a receiver that would rebuild a lost packet from the next one asks first: decoding
// FEC from a packet that has none gives the decoder's own loss concealment instead.
// Pure functions; safe in the output callback.
#pragma once

#include <cstdint>
#include <span>

namespace varnel {

bool carries_fec(std::span<const std::uint8_t> packet);

}  // namespace varnel
