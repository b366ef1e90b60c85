// The relay on loopback, between two plain UDP sockets standing for the ICE agents: each
// side sees the other only at relay addresses, and the link can change mid-call; without
// the answer's candidates (or with ones that lead nowhere) the return path is learnt from
// the first packet; a one-way address is heard and not heard back; and what a lossy link
// does to a stream is what the link model decides for the seed, counted as the receiver sees
// it.
#include "udp_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP socket on loopback standing for one ICE agent's host candidate.
class Agent {
public:
    explicit Agent(std::string address = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), address_(std::move(address)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Agent() { ::close(fd_); }

    // An SDP with this agent as its only candidate.
    std::string sdp() const {
        const std::string port = std::to_string(port_);
        return "v=0\r\nm=audio " + port + " UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 " + address_ + "\r\n" +
               "a=candidate:1 1 udp 2113937151 " + address_ + " " + port + " typ host\r\n";
    }
    Endpoint endpoint() const { return {address_, port_}; }

    void send(const Endpoint& to, const std::string& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port);
        inet_pton(AF_INET, to.address.c_str(), &a.sin_addr);
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
    }
    struct Datagram {
        Endpoint from;
        std::string bytes;
        Clock::time_point at;
    };
    std::optional<Datagram> receive(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[2048];
        sockaddr_in a{};
        socklen_t length = sizeof a;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&a), &length);
        if (n < 0) return std::nullopt;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return Datagram{{text, ntohs(a.sin_port)}, std::string(buffer, static_cast<std::size_t>(n)), Clock::now()};
    }

private:
    int fd_;
    std::string address_;
    std::uint16_t port_ = 0;
};

// The address and port of the (first) candidate of an SDP.
std::optional<Endpoint> candidate_of(const std::string& sdp) {
    const auto at = sdp.find("a=candidate:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream fields(sdp.substr(at, sdp.find('\r', at) - at));
    std::string foundation, component, transport, priority, address;
    unsigned port = 0;
    fields >> foundation >> component >> transport >> priority >> address >> port;
    return Endpoint{address, static_cast<std::uint16_t>(port)};
}

UdpRelay::Options on_loopback(const std::string& profile_name = "clean",
                              AnswerCandidates answer_candidates = AnswerCandidates::Relayed) {
    UdpRelay::Options o;
    o.to_answerer = o.to_offerer = *profile(profile_name);
    o.seed = 11;
    o.address = "127.0.0.1";
    o.answer_candidates = answer_candidates;
    return o;
}

TEST(UdpRelay, EachSideSeesTheOtherOnlyAtRelayAddresses) {
    UdpRelay relay(on_loopback());
    Agent offerer, answerer;
    const auto offerer_seen_as = candidate_of(relay.offer(offerer.sdp()));
    const auto answerer_seen_as = candidate_of(relay.answer(answerer.sdp()));
    ASSERT_TRUE(offerer_seen_as && answerer_seen_as) << relay.error();
    EXPECT_NE(*offerer_seen_as, offerer.endpoint());
    EXPECT_NE(*answerer_seen_as, answerer.endpoint());

    offerer.send(*answerer_seen_as, "check");
    const auto there = answerer.receive(10s);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->bytes, "check");
    EXPECT_EQ(there->from, *offerer_seen_as);
    answerer.send(there->from, "response");
    const auto back = offerer.receive(10s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, "response");
    EXPECT_EQ(back->from, *answerer_seen_as);

    EXPECT_EQ(relay.counts(Direction::ToAnswerer).packets.forwarded, 1u);
    EXPECT_EQ(relay.counts(Direction::ToOfferer).packets.forwarded, 1u);
    EXPECT_EQ(relay.counts(Direction::ToOfferer).rtp.received, 0u);

    // A link that loses everything towards the answerer from now on, mid-call.
    LinkProfile cut = *profile("clean");
    cut.loss_enter = 1.0;
    relay.set_links(cut, *profile("clean"));
    offerer.send(*answerer_seen_as, "lost");
    answerer.send(*offerer_seen_as, "still there");
    ASSERT_TRUE(offerer.receive(10s));
    EXPECT_FALSE(answerer.receive(200ms));
    EXPECT_EQ(relay.counts(Direction::ToAnswerer).packets.dropped, 1u);
}

// Behind a NAT: the offerer's answer has no candidates, or only ones that lead nowhere; it
// first hears of the answerer from its checks, at an address the relay made for it; replies
// go back the same way, and the mapping stays.
TEST(UdpRelay, BehindANatTheReturnPathIsLearnt) {
    for (const AnswerCandidates mode : {AnswerCandidates::Removed, AnswerCandidates::Unreachable}) {
        SCOPED_TRACE(mode == AnswerCandidates::Removed ? "removed" : "unreachable");
        UdpRelay relay(on_loopback("clean", mode));
        Agent offerer, answerer;
        const auto offerer_seen_as = candidate_of(relay.offer(offerer.sdp()));
        ASSERT_TRUE(offerer_seen_as);
        const std::string answer = relay.answer(answerer.sdp());
        const auto announced = candidate_of(answer);
        if (mode == AnswerCandidates::Removed) {
            EXPECT_FALSE(announced) << answer;
            EXPECT_NE(answer.find("m=audio 9 "), std::string::npos) << answer;
        } else {
            ASSERT_TRUE(announced) << answer;
            EXPECT_NE(*announced, answerer.endpoint());
            offerer.send(*announced, "into the void");
        }

        answerer.send(*offerer_seen_as, "check");
        const auto first = offerer.receive(10s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->bytes, "check");
        EXPECT_NE(first->from, answerer.endpoint());
        EXPECT_NE(first->from, *offerer_seen_as);
        if (announced) {
            EXPECT_NE(first->from, *announced);
        }
        offerer.send(first->from, "response");
        const auto back = answerer.receive(10s);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->bytes, "response") << "and nothing sent to the announced address";
        EXPECT_EQ(back->from, *offerer_seen_as);
        answerer.send(*offerer_seen_as, "again");
        const auto second = offerer.receive(10s);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->from, first->from);
    }
}

// One way: what an address sends is lost, what is sent to it arrives.
// The trace keeps what is not media, in order of arrival, with its fate.
TEST(UdpRelay, AOneWayAddressHearsButIsNotHeard) {
    UdpRelay::Options options = on_loopback();
    options.one_way_address = "127.0.0.2";
    options.trace = true;
    UdpRelay relay(options);
    Agent offerer("127.0.0.2"), answerer;
    const auto offerer_seen_as = candidate_of(relay.offer(offerer.sdp()));
    const auto answerer_seen_as = candidate_of(relay.answer(answerer.sdp()));
    ASSERT_TRUE(offerer_seen_as && answerer_seen_as) << relay.error();
    answerer.send(*offerer_seen_as, "check");
    ASSERT_TRUE(offerer.receive(10s));
    offerer.send(*answerer_seen_as, "response");
    EXPECT_FALSE(answerer.receive(200ms));
    EXPECT_EQ(relay.counts(Direction::ToAnswerer).packets.dropped, 1u);

    answerer.send(*offerer_seen_as, std::string("\x80\x6f", 2) + std::string(10, '\0'));  // RTP
    ASSERT_TRUE(offerer.receive(10s));
    const std::vector<TracedPacket> trace = relay.trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].direction, Direction::ToOfferer);
    EXPECT_EQ(std::string(trace[0].bytes.begin(), trace[0].bytes.end()), "check");
    ASSERT_TRUE(trace[0].delivered);
    EXPECT_GE(*trace[0].delivered, trace[0].arrived);
    EXPECT_EQ(trace[1].direction, Direction::ToAnswerer);
    EXPECT_FALSE(trace[1].delivered);
}

// A stream of 300 RTP and 100 RTCP packets through a lossy link: the packets lost are
// exactly those the link model drops for the seed (the run repeats), none arrives sooner
// than the link's shortest delay, and the relay's counts are what the receiver sees,
// reordering included.
TEST(UdpRelay, ALossyLinkDropsAndReordersAsItsModelAndCountsIt) {
    constexpr int PACKETS = 400;
    UdpRelay relay(on_loopback("lossy"));
    Agent offerer, answerer;
    (void)relay.offer(offerer.sdp());
    const auto answerer_seen_as = candidate_of(relay.answer(answerer.sdp()));
    ASSERT_TRUE(answerer_seen_as);

    std::vector<Clock::time_point> sent(PACKETS);
    for (int i = 0; i < PACKETS; ++i) {
        // Every fourth is RTCP (packet type 200), the rest RTP (payload type 111).
        std::string bytes(12, '\0');
        bytes[0] = static_cast<char>(0x80);
        bytes[1] = static_cast<char>(i % 4 == 3 ? 200 : 111);
        bytes += std::to_string(i);
        sent[i] = Clock::now();
        offerer.send(*answerer_seen_as, bytes);
        std::this_thread::sleep_for(1ms);  // the sender's pace
    }

    LinkModel model(*profile("lossy"), 11, 0);
    std::set<int> expected_lost;
    for (int i = 0; i < PACKETS; ++i) {
        if (model.next(0.0).dropped) expected_lost.insert(i);
    }
    const std::size_t expected = PACKETS - expected_lost.size();
    std::vector<int> arrived;
    const auto deadline = Clock::now() + 30s;
    while (arrived.size() < expected && Clock::now() < deadline) {
        const auto d = answerer.receive(1s);
        if (!d) continue;
        const int i = std::stoi(d->bytes.substr(12));
        arrived.push_back(i);
        EXPECT_GE(d->at - sent[i], 15ms) << "packet " << i;
    }
    EXPECT_FALSE(answerer.receive(200ms)) << "more than the model lets through";

    std::set<int> lost;
    for (int i = 0; i < PACKETS; ++i) lost.insert(i);
    for (const int i : arrived) lost.erase(i);
    EXPECT_EQ(lost, expected_lost);
    EXPECT_GT(lost.size(), 0u);

    // Arrived after a packet that was sent later: among all, and among the RTP packets.
    auto reordered = [&](bool rtp_only) {
        std::uint64_t count = 0;
        int highest = -1;
        for (const int i : arrived) {
            if (rtp_only && i % 4 == 3) continue;
            if (i < highest) {
                ++count;
            } else {
                highest = i;
            }
        }
        return count;
    };
    const DirectionCounts counts = relay.counts(Direction::ToAnswerer);
    EXPECT_EQ(counts.packets.received, static_cast<std::uint64_t>(PACKETS));
    EXPECT_EQ(counts.packets.dropped, expected_lost.size());
    EXPECT_EQ(counts.packets.forwarded, arrived.size());
    EXPECT_EQ(counts.rtp.received, static_cast<std::uint64_t>(PACKETS * 3 / 4));
    EXPECT_EQ(counts.packets.reordered, reordered(false));
    EXPECT_EQ(counts.rtp.reordered, reordered(true));
    EXPECT_GT(counts.rtp.reordered, 0u);
    EXPECT_GE(counts.packets.mean_delay_ms(), 15.0);
    EXPECT_EQ(relay.counts(Direction::ToOfferer).packets.received, 0u);
}

}  // namespace
}  // namespace varnel::testing
