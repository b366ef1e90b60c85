// OpusSendTerms: what the remote's decoder asks of the Opus stream we send it.
//
// They are the format parameters (RFC 7587, 6.1) of the answer's "a=fmtp" line for the
// payload type we send with; the peer reads them from the answer (sdp_answer.hpp) and the
// encoder follows them (Encoder::follow). Terms a remote did not give keep their defaults,
// and the defaults ask for nothing. "stereo" is not among them: we send mono, which every
// Opus decoder takes whatever it prefers. Plain data.
#pragma once

#include <cstdint>
#include <optional>

namespace varnel {

struct OpusSendTerms {
    // "useinbandfec=1": the remote's decoder rebuilds a lost packet from the in-band FEC of
    // the packet after it.
    bool inband_fec = false;
    // "maxaveragebitrate": the highest average bitrate it wants to receive, bit/s. Values
    // outside 6000-510000 are ignored, as RFC 7587 says.
    std::optional<std::int32_t> max_average_bitrate{};
    // "maxplaybackrate": the highest sample rate it plays, Hz (8000-48000); audio above half
    // of it only costs bits.
    std::optional<std::int32_t> max_playback_rate{};
    // "cbr=1": it prefers a constant bitrate.
    bool cbr = false;
    // "usedtx=1": it prefers discontinuous transmission (1-byte packets) in silence.
    bool dtx = false;

    bool operator==(const OpusSendTerms&) const = default;
};

}  // namespace varnel
