#include "handshake_phases.hpp"

#include <algorithm>
#include <set>

namespace varnel::testing {
namespace {

constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr std::uint16_t STUN_BINDING_SUCCESS = 0x0101;
constexpr std::uint16_t STUN_BINDING_ERROR = 0x0111;
constexpr std::uint16_t STUN_USE_CANDIDATE = 0x0025;
constexpr std::size_t STUN_HEADER = 20;
constexpr std::size_t DTLS_RECORD_HEADER = 13;
constexpr std::uint8_t DTLS_CHANGE_CIPHER_SPEC = 20;
constexpr std::uint8_t DTLS_ALERT = 21;
constexpr std::uint8_t DTLS_HANDSHAKE = 22;
constexpr std::uint8_t DTLS_APPLICATION_DATA = 23;
constexpr std::uint8_t CLIENT_HELLO = 1;
constexpr std::uint8_t DTLS13_UNIFIED_MASK = 0xE0;
constexpr std::uint8_t DTLS13_UNIFIED = 0x20;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void classify_stun(std::span<const std::uint8_t> p, WireKind& out) {
    const std::uint16_t type = be16(p, 0);
    if (type == STUN_BINDING_REQUEST) out.kind = WireKind::StunRequest;
    else if (type == STUN_BINDING_SUCCESS) out.kind = WireKind::StunSuccess;
    else if (type == STUN_BINDING_ERROR) out.kind = WireKind::StunError;
    else return;
    std::copy(p.begin() + 8, p.begin() + STUN_HEADER, out.transaction.begin());
    const std::size_t end = std::min(p.size(), STUN_HEADER + be16(p, 2));
    for (std::size_t at = STUN_HEADER; at + 4 <= end;) {
        const std::uint16_t attribute = be16(p, at);
        const std::size_t length = be16(p, at + 2);
        if (attribute == STUN_USE_CANDIDATE) out.use_candidate = true;
        at += 4 + (length + 3) / 4 * 4;
    }
}

void classify_dtls(std::span<const std::uint8_t> p, WireKind& out) {
    bool handshake = false;
    bool data = false;
    for (std::size_t at = 0; at < p.size();) {
        const std::uint8_t type = p[at];
        if ((type & DTLS13_UNIFIED_MASK) == DTLS13_UNIFIED) {
            // DTLS 1.3 ciphertext (RFC 9147 4): 001CSLEE, then the sequence number (1 or 2
            // bytes) and the length if L. The epoch's low bits tell the keys: 2 handshake, 3
            // application data. A connection ID (C) has a negotiated length: not read.
            if (type & 0x10) break;
            const std::size_t header = 1 + ((type & 0x08) ? 2 : 1) + ((type & 0x04) ? 2 : 0);
            if (at + header > p.size()) break;
            const std::size_t length = (type & 0x04) ? be16(p, at + header - 2) : p.size() - at - header;
            if ((type & 0x03) == 2) handshake = out.encrypted_handshake = true;
            if ((type & 0x03) == 3) data = true;
            at += header + length;
            continue;
        }
        if (at + DTLS_RECORD_HEADER > p.size()) break;
        const std::uint16_t epoch = be16(p, at + 3);
        const std::size_t length = be16(p, at + 11);
        const std::size_t body = at + DTLS_RECORD_HEADER;
        if (type == DTLS_HANDSHAKE) {
            handshake = true;
            if (epoch > 0) out.encrypted_handshake = true;
            else if (length > 0 && body < p.size() && p[body] == CLIENT_HELLO) out.client_hello = true;
        } else if (type == DTLS_CHANGE_CIPHER_SPEC || type == DTLS_ALERT) {
            handshake = true;
        } else if (type == DTLS_APPLICATION_DATA) {
            data = true;
        }
        at = body + length;
    }
    if (handshake) out.kind = WireKind::DtlsHandshake;
    else if (data) out.kind = WireKind::DtlsData;
}

void earliest(std::optional<double>& phase, double ms) {
    if (!phase || ms < *phase) phase = ms;
}

}  // namespace

WireKind classify_wire(std::span<const std::uint8_t> packet) {
    WireKind out;
    if (packet.size() >= STUN_HEADER && packet[0] < 4 && packet[4] == 0x21 && packet[5] == 0x12 &&
        packet[6] == 0xA4 && packet[7] == 0x42) {
        classify_stun(packet, out);
    } else if (!packet.empty() && packet[0] >= 20 && packet[0] <= 63) {
        classify_dtls(packet, out);
    }
    return out;
}

HandshakePhases handshake_phases(const std::vector<TracedPacket>& trace, std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point until) {
    auto ms = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - start).count();
    };
    std::vector<WireKind> kinds;
    std::set<std::array<std::uint8_t, 12>> nominating;
    std::optional<Direction> client_sends;
    for (const TracedPacket& p : trace) {
        kinds.push_back(classify_wire(p.bytes));
        const WireKind& k = kinds.back();
        if (k.kind == WireKind::StunRequest && k.use_candidate && p.direction == Direction::ToAnswerer) {
            nominating.insert(k.transaction);
        }
        if (k.client_hello && !client_sends) client_sends = p.direction;
    }

    HandshakePhases out;
    std::optional<double> client_finished;
    std::optional<double> server_finished;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const TracedPacket& p = trace[i];
        const WireKind& k = kinds[i];
        const bool from_client = client_sends && p.direction == *client_sends;
        if (k.kind == WireKind::StunRequest) earliest(out.first_check, ms(p.arrived));
        if (p.delivered) {
            const double at = ms(*p.delivered);
            if (k.kind == WireKind::StunSuccess && p.direction == Direction::ToOfferer) {
                earliest(out.ice_valid, at);
                if (nominating.contains(k.transaction)) earliest(out.ice_nominated, at);
            }
            if (k.client_hello) earliest(out.dtls_hello, at);
            if (k.encrypted_handshake && client_sends) earliest(from_client ? client_finished : server_finished, at);
            if (k.kind == WireKind::DtlsData) earliest(out.first_data, at);
        }
        if (p.arrived >= until) continue;
        if (!p.delivered) {
            if (k.kind == WireKind::StunRequest || k.kind == WireKind::StunSuccess || k.kind == WireKind::StunError) {
                ++out.dropped_stun;
            } else if (k.kind == WireKind::DtlsHandshake) {
                ++out.dropped_handshake;
            } else if (k.kind == WireKind::DtlsData) {
                ++out.dropped_data;
            }
        }
        if (k.kind == WireKind::DtlsHandshake && client_sends) {
            (from_client ? out.client_handshake_datagrams : out.server_handshake_datagrams)++;
            std::size_t& largest = from_client ? out.client_largest : out.server_largest;
            largest = std::max(largest, p.bytes.size());
        }
    }
    // Over for both ends once the second Finished arrived: the server's in DTLS 1.2, the
    // client's in DTLS 1.3.
    if (client_finished && server_finished) out.dtls_done = std::max(*client_finished, *server_finished);
    return out;
}

}  // namespace varnel::testing
