// HandshakePhases: where the time to connect goes, read off the wire. From the packets a
// UdpRelay traced (STUN and DTLS, with their fate) it finds when each handshake of a WebRTC
// connection got through, as either end saw it, and what the link dropped on the way:
//
// - ICE: the offerer (the controlling agent) receives its first answer to a check (a valid
//   pair), then its first answer to a check that nominates (USE-CANDIDATE);
// - DTLS: the first ClientHello arrives; the handshake is over for both ends once the second
//   Finished (an end's first encrypted handshake record) arrived: the server's in DTLS 1.2,
//   the client's in DTLS 1.3;
// - SCTP: the first DTLS application data arrives (the association's INIT).
//
// Times are milliseconds after `start` (the answer applied). Records inside one datagram are
// all read (a DTLS flight packs several). Pure: tests feed it hand-made packets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "udp_relay.hpp"

namespace varnel::testing {

// What a non-media packet is (RFC 7983, RFC 8489, RFC 6347).
struct WireKind {
    enum Kind { Other, StunRequest, StunSuccess, StunError, DtlsHandshake, DtlsData } kind = Other;
    bool use_candidate = false;                  // a STUN request that nominates its pair
    std::array<std::uint8_t, 12> transaction{};  // STUN
    bool client_hello = false;                   // DTLS: a ClientHello (fragment) in it
    bool encrypted_handshake = false;            // DTLS: an encrypted handshake record (a Finished)
};
WireKind classify_wire(std::span<const std::uint8_t> packet);

struct HandshakePhases {
    std::optional<double> first_check;      // the first check reached the relay
    std::optional<double> ice_valid;        // the offerer has a valid pair
    std::optional<double> ice_nominated;    // the offerer's nomination was answered
    std::optional<double> dtls_hello;       // the first ClientHello arrived
    std::optional<double> dtls_done;        // both ends have the other's Finished
    std::optional<double> first_data;       // the first DTLS application data arrived
    // Before `until`: packets the link dropped, by kind; DTLS handshake datagrams each end sent
    // (a flight lost in part is sent again whole) and the largest of them.
    int dropped_stun = 0;
    int dropped_handshake = 0;
    int dropped_data = 0;
    int client_handshake_datagrams = 0;
    int server_handshake_datagrams = 0;
    std::size_t client_largest = 0;
    std::size_t server_largest = 0;
};

HandshakePhases handshake_phases(const std::vector<TracedPacket>& trace, std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point until);

}  // namespace varnel::testing
