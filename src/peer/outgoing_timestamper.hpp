// OutgoingTimestamper: the timing of the Opus packets the peer sends.
//
// Each packet holds one 20 ms frame of the microphone: 960 samples at 48 kHz. Its timestamp
// counts the microphone's samples: +960 per packet, plus the audio lost right before it (the
// caller says how much), never backwards. The first packet is anchored at the pipeline's
// running time; every later one is placed by its samples alone, however late or bunched it
// is pushed, so the burst after a stall keeps the times it was captured at instead of being
// re-stamped to "now".
//
// The payloader derives the RTP timestamp from the buffer's presentation time, in whole
// samples rounded down, so the time is kept in samples and converted rounding up: the RTP
// timestamp then advances by exactly the samples counted here.
//
// Pure: the caller passes the running time and the lost samples. One thread (the sender).
#pragma once

#include <cstdint>
#include <optional>

namespace varnel {

class OutgoingTimestamper {
public:
    struct Stamp {
        std::uint64_t pts_ns = 0;   // the packet's presentation time
        std::uint64_t sample = 0;   // the same in samples (the RTP timestamp, before its random
                                    // base and 32-bit wrap)
        bool discont = false;       // audio was lost right before this packet
    };

    // The stamp of the next packet. `running_time_ns` (the pipeline's running time now) only
    // anchors the first packet.
    Stamp next(std::uint64_t running_time_ns, std::uint64_t lost_samples);
    // Whether the first packet has been stamped (later ones need no running time).
    bool anchored() const { return next_sample_.has_value(); }

    static std::uint64_t samples_to_ns(std::uint64_t samples);  // rounded up
    static std::uint64_t ns_to_samples(std::uint64_t ns);       // rounded down

private:
    std::optional<std::uint64_t> next_sample_;
};

}  // namespace varnel
