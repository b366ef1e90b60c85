// Reading a connection's handshakes off the wire: what each packet is (a table of hand-made
// STUN and DTLS 1.2 / 1.3 datagrams), and the phases of a short made-up trace, with a lost
// nominating answer and DTLS records packed several to a datagram.
#include "handshake_phases.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A STUN message: type, the magic cookie, a transaction id from `id`, and the attributes.
Bytes stun(std::uint16_t type, std::uint8_t id, const Bytes& attributes = {}) {
    Bytes b = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0,
               static_cast<std::uint8_t>(attributes.size()), 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; ++i) b.push_back(id);
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
}
const Bytes USE_CANDIDATE = {0x00, 0x25, 0x00, 0x00};
const Bytes PRIORITY = {0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff};

// A DTLS 1.2 record: content type, version, epoch, sequence number, length, body.
Bytes record(std::uint8_t type, std::uint16_t epoch, const Bytes& body) {
    Bytes b = {type, 0xfe, 0xfd, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0,
               0, 0, 1, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const Bytes CLIENT_HELLO = record(22, 0, {1, 0, 0, 10});
const Bytes SERVER_HELLO = record(22, 0, {2, 0, 0, 10});
const Bytes CHANGE_CIPHER_SPEC = record(20, 0, {1});
const Bytes FINISHED = record(22, 1, {0x55, 0x66});
const Bytes DATA = record(23, 1, {0x77});
// DTLS 1.3 ciphertext, unified header 001CSLEE: 16-bit sequence number, a length, epoch bits.
Bytes unified(std::uint8_t epoch_bits, const Bytes& body) {
    Bytes b = {static_cast<std::uint8_t>(0x2c | epoch_bits), 0, 1, 0, static_cast<std::uint8_t>(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(HandshakePhases, ClassifiesWhatCrossesTheWire) {
    struct Case {
        std::string name;
        Bytes packet;
        WireKind::Kind kind;
        bool use_candidate = false;
        bool client_hello = false;
        bool encrypted_handshake = false;
    };
    const std::vector<Case> cases = {
        {"empty", {}, WireKind::Other},
        {"check", stun(0x0001, 1, PRIORITY), WireKind::StunRequest},
        {"nominating check", stun(0x0001, 1, PRIORITY + USE_CANDIDATE), WireKind::StunRequest, true},
        {"answer", stun(0x0101, 1), WireKind::StunSuccess},
        {"refusal", stun(0x0111, 1), WireKind::StunError},
        {"indication", stun(0x0011, 1), WireKind::Other},
        {"no magic cookie", Bytes(20, 0), WireKind::Other},
        {"ClientHello", CLIENT_HELLO, WireKind::DtlsHandshake, false, true},
        {"server flight", SERVER_HELLO + record(22, 0, {11, 0, 0, 1}), WireKind::DtlsHandshake},
        {"ChangeCipherSpec and Finished", CHANGE_CIPHER_SPEC + FINISHED, WireKind::DtlsHandshake, false, false, true},
        {"Finished and data together", FINISHED + DATA, WireKind::DtlsHandshake, false, false, true},
        {"data", DATA, WireKind::DtlsData},
        {"1.3 handshake keys", unified(2, {1, 2, 3}), WireKind::DtlsHandshake, false, false, true},
        {"1.3 application keys", unified(3, {1, 2, 3}), WireKind::DtlsData},
        {"RTP", {0x80, 111, 0, 1}, WireKind::Other},
    };
    for (const Case& c : cases) {
        const WireKind k = classify_wire(c.packet);
        EXPECT_EQ(k.kind, c.kind) << c.name;
        EXPECT_EQ(k.use_candidate, c.use_candidate) << c.name;
        EXPECT_EQ(k.client_hello, c.client_hello) << c.name;
        EXPECT_EQ(k.encrypted_handshake, c.encrypted_handshake) << c.name;
    }
}

TEST(HandshakePhases, ReadsWhenEachHandshakeGotThrough) {
    const auto t0 = std::chrono::steady_clock::now();
    auto packet = [&](Direction d, int arrived_ms, std::optional<int> delivered_ms, Bytes bytes) {
        TracedPacket p{d, t0 + std::chrono::milliseconds(arrived_ms), std::nullopt, std::move(bytes)};
        if (delivered_ms) p.delivered = t0 + std::chrono::milliseconds(*delivered_ms);
        return p;
    };
    const auto up = Direction::ToAnswerer;    // the offerer sends
    const auto down = Direction::ToOfferer;   // the answerer sends
    const std::vector<TracedPacket> trace = {
        packet(down, -30, -20, CLIENT_HELLO),                         // the answerer is the DTLS client
        packet(up, 10, 50, stun(0x0001, 1)),                          // the offerer's check
        packet(down, 50, 90, stun(0x0101, 1)),                        // answered: a valid pair
        packet(up, 100, 140, stun(0x0001, 2, USE_CANDIDATE)),         // the nomination
        packet(down, 140, std::nullopt, stun(0x0101, 2)),             // its answer lost
        packet(up, 600, 640, stun(0x0001, 3, USE_CANDIDATE)),         // sent again
        packet(down, 640, 680, stun(0x0101, 3)),                      // answered
        packet(up, 690, 730, SERVER_HELLO),
        packet(down, 730, 770, record(22, 0, {11}) + CHANGE_CIPHER_SPEC + FINISHED),  // the client's Finished
        packet(up, 770, 810, CHANGE_CIPHER_SPEC + FINISHED),          // the server's
        packet(up, 771, 790, DATA),                                   // overtakes it
        packet(up, 2000, std::nullopt, DATA),                         // after `until`: not counted
    };
    const HandshakePhases p = handshake_phases(trace, t0, t0 + 1000ms);
    EXPECT_EQ(p.first_check, 10);
    EXPECT_EQ(p.ice_valid, 90);
    EXPECT_EQ(p.ice_nominated, 680);
    EXPECT_EQ(p.dtls_hello, -20);
    EXPECT_EQ(p.dtls_done, 810);
    EXPECT_EQ(p.first_data, 790);
    EXPECT_EQ(p.dropped_stun, 1);
    EXPECT_EQ(p.dropped_handshake, 0);
    EXPECT_EQ(p.dropped_data, 0);
    EXPECT_EQ(p.client_handshake_datagrams, 2);
    EXPECT_EQ(p.server_handshake_datagrams, 2);
    EXPECT_EQ(p.server_largest, (CHANGE_CIPHER_SPEC + FINISHED).size());
}

}  // namespace
}  // namespace varnel::testing
