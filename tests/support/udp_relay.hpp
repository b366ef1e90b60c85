// UdpRelay: a simulated network link between two ICE agents, in user space (the test
// machine's kernel has no netem). The relay stands between them: the host candidates of the
// offer and of the answer are swapped for relay addresses, so every packet of the call
// crosses it, and a LinkModel per direction delays, drops and reorders what it forwards.
//
//   UdpRelay relay({.to_answerer = lossy, .to_offerer = lossy, .seed = 7});
//   offerer's offer  -> relay.offer(sdp)  -> the answerer
//   answerer's answer -> relay.answer(sdp) -> the offerer
//
// Each real candidate gets a relay socket of its own, on `address` (another address of the
// test's network namespace, or loopback): what arrives there goes to that candidate, sent
// from the relay socket that stands for its sender, so each side sees the other only at
// relay addresses, and answers reach the sender the same way back. A sender the relay has
// not seen in any SDP (a peer-reflexive path) gets its own relay socket on its first packet:
// the relay learns the return path from what it sees. So the offerer can also be made to
// reach the answerer only at the address its checks come from (peer-reflexive), as through
// a NAT: the answer's candidates are removed, or lead nowhere (AnswerCandidates). And a
// sender's address can be made one way (one_way_address). With `trace` it keeps every packet
// that is not media (STUN and DTLS: the connection's handshakes) with its fate, for a
// measurement of where the time to connect goes (handshake_phases.hpp). With
// `lose_first_check_per_path` the first check on each path to the answerer is lost.
//
// Threads: the constructor starts one relay thread that does all the forwarding (one poll
// over every socket, and the packets in flight in the order they fall due); it tries to run
// round-robin real-time (priority 2, below the helper's audio threads) so that the machine's
// load adds as little as possible to the model's delays. offer(), answer(), set_links(),
// counts() and error() may be called from any thread; the destructor stops and joins the
// relay thread, dropping what is still in flight, and closes the sockets. No root is needed,
// only an address to bind.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link_model.hpp"
#include "remote_peer.hpp"
#include "sdp_candidates.hpp"

namespace varnel::testing {

// The relay's address in a test namespace (scripts/in-netns.sh): that of its default route.
// Chromium sends from a socket bound to every address and announces this one; a packet to a
// local address leaves with that address as its source, so only a relay on this address
// sees Chromium where it said it would be.
inline constexpr const char* NAMESPACE_RELAY_ADDRESS = "198.18.0.1";

enum class Direction { ToAnswerer, ToOfferer };

// What the offerer learns of the answerer's candidates.
enum class AnswerCandidates {
    Relayed,      // each at a relay address that forwards to it
    Removed,      // none: a remote that announces no candidate
    Unreachable,  // each at a relay address that forwards nothing: a remote behind a NAT
                  // announcing its private addresses
};

struct LinkCounts {
    std::uint64_t received = 0;   // reached the relay
    std::uint64_t forwarded = 0;  // left it
    std::uint64_t dropped = 0;    // lost on the simulated link
    std::uint64_t reordered = 0;  // forwarded after a packet that reached the relay later
    std::uint64_t held = 0;       // held back by a stall, then sent with the others it held
    double delay_ms_total = 0.0;  // over the forwarded packets, as really forwarded
    double dropped_share() const;
    double reordered_share() const;  // of the forwarded packets
    double mean_delay_ms() const;
};

// A packet that is not RTP or RTCP (first byte outside 128-191: STUN, DTLS), as it crossed
// the relay.
struct TracedPacket {
    Direction direction;
    std::chrono::steady_clock::time_point arrived;
    // When it left the relay; none: dropped, or still in flight.
    std::optional<std::chrono::steady_clock::time_point> delivered;
    std::vector<std::uint8_t> bytes;
};

// Every packet, and the RTP packets alone (by the first two bytes: version 2 and not an
// RTCP packet type, RFC 5761 and RFC 7983): the media a receiver counts.
struct DirectionCounts {
    LinkCounts packets;
    LinkCounts rtp;
};

// A SignallingPath: RemotePeer::answer and the harness's connect put it between a client and
// the test peer.
class UdpRelay final : public SignallingPath {
public:
    struct Options {
        LinkProfile to_answerer = *profile("clean");
        LinkProfile to_offerer = *profile("clean");
        std::uint64_t seed = 1;
        std::string address = NAMESPACE_RELAY_ADDRESS;
        AnswerCandidates answer_candidates = AnswerCandidates::Relayed;
        // Everything sent from this address is lost while what is sent to it arrives, as from
        // an interface whose way out is broken: its candidates hear checks and cannot answer.
        std::string one_way_address;
        // Keep every packet that is not media (trace()).
        bool trace = false;
        // The first connectivity check (STUN binding request) on each path to the answerer is
        // lost, whatever the link model says: the check an ICE-lite answerer never repeats.
        bool lose_first_check_per_path = false;
    };

    explicit UdpRelay(Options options);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // The offer as the answerer must see it: its host candidates at relay addresses.
    std::string offer(const std::string& sdp) override;
    // The answer as the offerer must see it (AnswerCandidates).
    std::string answer(const std::string& sdp) override;

    // Replaces the link models from now on (same seed), e.g. to impair a call only once it
    // is up; packets in flight keep their fate.
    void set_links(const LinkProfile& to_answerer, const LinkProfile& to_offerer);

    DirectionCounts counts(Direction direction) const;
    // What was kept with Options::trace, in order of arrival.
    std::vector<TracedPacket> trace() const;
    // The last failure to open a relay socket (that candidate was left out), or "".
    std::string error() const;

private:
    enum class Side { Offerer, Answerer };
    struct Socket {
        int fd = -1;
        Endpoint local;                // where it is bound
        std::optional<Endpoint> real;  // the agent's endpoint it stands for; none: a dead end
        Side side;
    };
    struct InFlight {
        double deliver_ms;
        std::uint64_t serial;  // ties in order of arrival
        int from_fd;
        Endpoint to;
        std::vector<std::uint8_t> bytes;
        Direction direction;
        bool rtp;
        std::uint64_t index;      // order of arrival among the packets of its direction
        std::uint64_t rtp_index;  // and among its RTP packets
        double arrived_ms;
        std::optional<std::size_t> traced;  // its place in trace_
        bool operator>(const InFlight& other) const {
            return deliver_ms != other.deliver_ms ? deliver_ms > other.deliver_ms : serial > other.serial;
        }
    };
    // Order of arrival and of forwarding, for the reordered count, per direction and kind.
    struct Order {
        std::uint64_t next = 0;
        std::uint64_t highest_forwarded = 0;
        bool any_forwarded = false;
    };

    // The relay socket that stands for `real`, opened if need be; mutex_ held.
    std::optional<Endpoint> socket_for(const Endpoint& real, Side side);
    std::optional<Endpoint> open_socket(const std::optional<Endpoint>& real, Side side);  // mutex_ held
    void run();
    void forward(const InFlight& packet);
    double now_ms() const;

    const Options options_;
    const std::chrono::steady_clock::time_point start_;
    std::array<std::array<Order, 2>, 2> order_{};  // by Direction, then all / RTP; the relay thread's
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    std::array<LinkModel, 2> models_;  // by Direction
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::map<Endpoint, Socket*> by_real_;
    std::map<Endpoint, Socket*> by_local_;
    std::array<DirectionCounts, 2> counts_{};
    std::vector<TracedPacket> trace_;
    std::set<std::pair<Endpoint, Endpoint>> checked_paths_;  // sender, relay socket
    std::string error_;

    std::thread thread_;
};

}  // namespace varnel::testing
