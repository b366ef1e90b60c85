// RtpPacket: one received RTP packet of the remote Opus track, in a fixed-size slot.
//
// The network thread fills one per packet (sequence number, timestamp, SSRC, the moment it
// was taken from the stack, and the payload copied in); the playback queue carries it to the
// output callback and the playout buffer keeps it until it is decoded. Slots are allocated up
// front and copied by value, so nothing on the speaker's side allocates per packet.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel {

using PlayoutClock = std::chrono::steady_clock;
using Instant = PlayoutClock::time_point;

// Larger than any packet a WebRTC sender puts on the wire (they stay below the path MTU).
inline constexpr std::size_t MAX_RTP_PAYLOAD = 1500;

struct RtpPacket {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;  // 48 kHz RTP clock
    std::uint32_t ssrc = 0;
    Instant arrival{};
    std::uint16_t size = 0;  // bytes of payload in use
    std::array<std::uint8_t, MAX_RTP_PAYLOAD> payload{};

    std::span<const std::uint8_t> bytes() const { return {payload.data(), size}; }
};

}  // namespace varnel
