// Candidate rewriting: which candidates move to the relay and which go, where the media
// sections' default addresses point afterwards, and that the rest of the text is untouched.
#include "sdp_candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::testing {
namespace {

// Stands for each real endpoint at 10.0.0.9, port + 1000; cannot open one for port 9999.
std::optional<Endpoint> fake_relay(const Endpoint& real) {
    if (real.port == 9999) return std::nullopt;
    return Endpoint{"10.0.0.9", static_cast<std::uint16_t>(real.port + 1000)};
}

TEST(SdpCandidates, RewritesByTable) {
    struct Case {
        std::string name;
        std::string in;
        bool relay;  // false: no relay function, every candidate goes
        std::string out;
        int relayed;
        int removed;
    };
    const std::vector<Case> cases = {
        {"host UDP candidates move to the relay, every other kind goes, and the defaults follow",
         "v=0\n"
         "o=- 1 0 IN IP4 198.18.0.1\n"
         "s=-\n"
         "t=0 0\n"
         "a=group:BUNDLE audio0 application1\n"
         "m=audio 40000 UDP/TLS/RTP/SAVPF 96\n"
         "c=IN IP4 198.18.0.1\n"
         "a=rtcp:40000 IN IP4 198.18.0.1\n"
         "a=candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host\n"
         "a=candidate:2 1 TCP 1015021823 198.18.0.1 9 typ host tcptype active\n"
         "a=candidate:3 1 udp 2015363583 198.18.0.2 40001 typ host generation 0 ufrag Ab1\n"
         "a=candidate:4 1 udp 1686052607 203.0.113.5 5000 typ srflx raddr 198.18.0.1 rport 40000\n"
         "a=candidate:5 1 udp 2122260223 fd00::1 40002 typ host\n"
         "a=candidate:6 1 udp 2122260223 3f1c.local 40003 typ host\n"
         "a=candidate:7 1 udp 2122260223 198.18.0.1 9999 typ host\n"
         "a=end-of-candidates\n"
         "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n"
         "c=IN IP4 0.0.0.0\n",
         true,
         "v=0\n"
         "o=- 1 0 IN IP4 198.18.0.1\n"
         "s=-\n"
         "t=0 0\n"
         "a=group:BUNDLE audio0 application1\n"
         "m=audio 41000 UDP/TLS/RTP/SAVPF 96\n"
         "c=IN IP4 10.0.0.9\n"
         "a=rtcp:41000 IN IP4 10.0.0.9\n"
         "a=candidate:1 1 UDP 2015363327 10.0.0.9 41000 typ host\n"
         "a=candidate:3 1 udp 2015363583 10.0.0.9 41001 typ host generation 0 ufrag Ab1\n"
         "a=end-of-candidates\n"
         "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n"
         "c=IN IP4 0.0.0.0\n",
         2, 5},
        {"a default that is no relayed candidate points nowhere, not at the real address",
         "m=audio 5555 UDP/TLS/RTP/SAVPF 96\n"
         "c=IN IP4 198.18.0.1\n"
         "a=rtcp:5556\n"
         "a=candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host\n",
         true,
         "m=audio 9 UDP/TLS/RTP/SAVPF 96\n"
         "c=IN IP4 0.0.0.0\n"
         "a=rtcp:9 IN IP4 0.0.0.0\n"
         "a=candidate:1 1 UDP 2015363327 10.0.0.9 41000 typ host\n",
         1, 0},
        {"a session-level c= follows too; CRLF and the last line's end are kept",
         "v=0\r\nc=IN IP4 198.18.0.1\r\nm=audio 40000 RTP/AVP 0\r\n"
         "a=candidate:1 1 UDP 1 198.18.0.1 40000 typ host\r\n",
         true,
         "v=0\r\nc=IN IP4 10.0.0.9\r\nm=audio 41000 RTP/AVP 0\r\n"
         "a=candidate:1 1 UDP 1 10.0.0.9 41000 typ host\r\n",
         1, 0},
        {"without a relay function (NAT-like) every candidate goes and nothing has an address",
         "v=0\n"
         "c=IN IP4 198.18.0.1\n"
         "m=audio 40000 UDP/TLS/RTP/SAVPF 111\n"
         "c=IN IP4 198.18.0.1\n"
         "a=rtcp:40000 IN IP4 198.18.0.1\n"
         "a=candidate:1 1 udp 2113937151 198.18.0.1 40000 typ host generation 0\n"
         "a=candidate:2 1 tcp 2113939711 198.18.0.1 9 typ host tcptype passive\n"
         "a=ice-ufrag:x\n"
         "m=application 40000 UDP/DTLS/SCTP webrtc-datachannel\n"
         "c=IN IP4 198.18.0.1\n"
         "a=candidate:1 1 udp 2113937151 198.18.0.1 40000 typ host generation 0",
         false,
         "v=0\n"
         "c=IN IP4 0.0.0.0\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
         "c=IN IP4 0.0.0.0\n"
         "a=rtcp:9 IN IP4 0.0.0.0\n"
         "a=ice-ufrag:x\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
         "c=IN IP4 0.0.0.0",
         0, 3},
        {"no candidates and nothing to hide: unchanged", "v=0\nm=audio 0 RTP/AVP 0\n", true, "v=0\nm=audio 0 RTP/AVP 0\n", 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RewrittenSdp r = rewrite_candidates(c.in, c.relay ? RelayFor(fake_relay) : RelayFor());
        EXPECT_EQ(r.sdp, c.out);
        EXPECT_EQ(r.relayed, c.relayed);
        EXPECT_EQ(r.removed, c.removed);
    }
}

}  // namespace
}  // namespace varnel::testing
