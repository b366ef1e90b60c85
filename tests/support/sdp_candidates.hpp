// Rewrites the ICE candidates of an SDP offer or answer so that the other side reaches its
// author only through a relay: each UDP host candidate's address and port become the relay
// address that stands for it; every other candidate (TCP, server-reflexive, relayed, mDNS
// names, IPv6) is removed, so that no path bypasses the relay. The default address of each
// media section (its c= line and m= port, and a=rtcp) follows its candidate. With no relay
// function at all every candidate goes, and the defaults become 0.0.0.0 and port 9, as in an
// offer whose candidates have not been gathered yet: the other side can then learn its peer
// only from the checks it receives (peer-reflexive), as behind a NAT.
//
// Pure text in, text out; line endings (CRLF or LF) are kept. Used by UdpRelay and tested by
// a table of cases.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varnel::testing {

struct Endpoint {
    std::string address;  // IPv4, dotted
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    // Written out: libc++ 14 (the macOS toolchain's) has no three-way comparison of strings.
    friend bool operator<(const Endpoint& a, const Endpoint& b) {
        return a.address != b.address ? a.address < b.address : a.port < b.port;
    }
};

// The relay endpoint that stands for a real one; nullopt removes the candidate.
using RelayFor = std::function<std::optional<Endpoint>(const Endpoint& real)>;

struct RewrittenSdp {
    std::string sdp;
    int relayed = 0;  // candidates now pointing at the relay
    int removed = 0;  // candidates taken out
};

// relay_for empty: every candidate is removed.
RewrittenSdp rewrite_candidates(const std::string& sdp, const RelayFor& relay_for);

}  // namespace varnel::testing
