#include "udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <queue>

namespace varnel::testing {

namespace {

constexpr int RELAY_REALTIME_PRIORITY = 2;
constexpr std::size_t MAX_DATAGRAM = 65536;

std::size_t at(Direction d) { return d == Direction::ToAnswerer ? 0 : 1; }

sockaddr_in to_sockaddr(const Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    inet_pton(AF_INET, e.address.c_str(), &a.sin_addr);
    return a;
}

Endpoint from_sockaddr(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
}

// RFC 7983: 128-191 is RTP or RTCP; RFC 5761: RTCP packet types are 192-223.
bool is_rtp(const std::uint8_t* bytes, std::size_t size) {
    return size >= 12 && bytes[0] >= 128 && bytes[0] <= 191 && !(bytes[1] >= 192 && bytes[1] <= 223);
}

// RFC 8489: a Binding request, with the magic cookie.
bool is_stun_binding_request(const std::uint8_t* bytes, std::size_t size) {
    return size >= 20 && bytes[0] == 0x00 && bytes[1] == 0x01 && bytes[4] == 0x21 && bytes[5] == 0x12 &&
           bytes[6] == 0xA4 && bytes[7] == 0x42;
}

std::chrono::steady_clock::duration to_duration(double ms) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

double share(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

double LinkCounts::dropped_share() const { return share(dropped, received); }
double LinkCounts::reordered_share() const { return share(reordered, forwarded); }
double LinkCounts::mean_delay_ms() const { return forwarded == 0 ? 0.0 : delay_ms_total / static_cast<double>(forwarded); }

UdpRelay::UdpRelay(Options options)
    : options_(std::move(options)),
      start_(std::chrono::steady_clock::now()),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      models_{LinkModel(options_.to_answerer, options_.seed, 0), LinkModel(options_.to_offerer, options_.seed, 1)},
      thread_([this] { run(); }) {}

UdpRelay::~UdpRelay() {
    stop_.store(true);
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    for (const auto& s : sockets_) ::close(s->fd);
    ::close(wake_fd_);
}

std::string UdpRelay::offer(const std::string& sdp) {
    std::lock_guard lock(mutex_);
    return rewrite_candidates(sdp, [this](const Endpoint& real) { return socket_for(real, Side::Offerer); }).sdp;
}

std::string UdpRelay::answer(const std::string& sdp) {
    std::lock_guard lock(mutex_);
    switch (options_.answer_candidates) {
        case AnswerCandidates::Relayed:
            break;
        case AnswerCandidates::Removed:
            return rewrite_candidates(sdp, {}).sdp;
        case AnswerCandidates::Unreachable:
            return rewrite_candidates(sdp, [this](const Endpoint&) { return open_socket(std::nullopt, Side::Answerer); })
                .sdp;
    }
    return rewrite_candidates(sdp, [this](const Endpoint& real) { return socket_for(real, Side::Answerer); }).sdp;
}

void UdpRelay::set_links(const LinkProfile& to_answerer, const LinkProfile& to_offerer) {
    std::lock_guard lock(mutex_);
    models_ = {LinkModel(to_answerer, options_.seed, 0), LinkModel(to_offerer, options_.seed, 1)};
}

DirectionCounts UdpRelay::counts(Direction direction) const {
    std::lock_guard lock(mutex_);
    return counts_[at(direction)];
}

std::vector<TracedPacket> UdpRelay::trace() const {
    std::lock_guard lock(mutex_);
    return trace_;
}

std::string UdpRelay::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<Endpoint> UdpRelay::socket_for(const Endpoint& real, Side side) {
    if (const auto it = by_real_.find(real); it != by_real_.end()) return it->second->local;
    return open_socket(real, side);
}

std::optional<Endpoint> UdpRelay::open_socket(const std::optional<Endpoint>& real, Side side) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local = to_sockaddr({options_.address, 0});
    socklen_t length = sizeof local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error_ = "relay socket on " + options_.address + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    auto socket = std::make_unique<Socket>(Socket{fd, from_sockaddr(local), real, side});
    Socket* s = socket.get();
    sockets_.push_back(std::move(socket));
    if (real) by_real_[*real] = s;
    by_local_[s->local] = s;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);  // the relay thread polls it from now on
    return s->local;
}

double UdpRelay::now_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void UdpRelay::run() {
    sched_param param{};
    param.sched_priority = RELAY_REALTIME_PRIORITY;
    (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);  // where permitted

    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> in_flight;
    std::uint64_t serial = 0;
    std::vector<pollfd> fds;
    std::vector<const Socket*> polled;
    std::vector<std::uint8_t> buffer(MAX_DATAGRAM);
    while (!stop_.load()) {
        {
            std::lock_guard lock(mutex_);
            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            polled.assign(1, nullptr);
            for (const auto& s : sockets_) {
                fds.push_back(pollfd{s->fd, POLLIN, 0});
                polled.push_back(s.get());
            }
        }
        timespec wait{};
        timespec* timeout = nullptr;
        if (!in_flight.empty()) {
            const double left_ms = std::max(0.0, in_flight.top().deliver_ms - now_ms());
            wait.tv_sec = static_cast<time_t>(left_ms / 1000.0);
            wait.tv_nsec = static_cast<long>(std::fmod(left_ms, 1000.0) * 1e6);
            timeout = &wait;
        }
        if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const Socket& socket = *polled[i];
            for (;;) {
                sockaddr_in source{};
                socklen_t length = sizeof source;
                const ssize_t n = ::recvfrom(socket.fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&source), &length);
                if (n < 0) break;  // drained (or an error the next poll shows again)
                const Endpoint from = from_sockaddr(source);
                const double arrived = now_ms();
                std::lock_guard lock(mutex_);
                if (by_local_.contains(from)) continue;  // our own packet: never loop
                if (!socket.real) continue;               // an address that leads nowhere
                // A sender seen for the first time stands on the other side.
                const Side from_side = socket.side == Side::Offerer ? Side::Answerer : Side::Offerer;
                const auto relay_of_sender = socket_for(from, from_side);
                if (!relay_of_sender) continue;
                const Direction direction = socket.side == Side::Answerer ? Direction::ToAnswerer : Direction::ToOfferer;
                const bool rtp = is_rtp(buffer.data(), static_cast<std::size_t>(n));
                DirectionCounts& counts = counts_[at(direction)];
                ++counts.packets.received;
                if (rtp) ++counts.rtp.received;
                // A one-way sender's packets are lost before the link, which never sees them.
                const bool one_way = from.address == options_.one_way_address;
                const bool first_check = options_.lose_first_check_per_path && direction == Direction::ToAnswerer &&
                                         is_stun_binding_request(buffer.data(), static_cast<std::size_t>(n)) &&
                                         checked_paths_.emplace(from, socket.local).second;
                const Verdict verdict =
                    one_way || first_check ? Verdict{.dropped = true} : models_[at(direction)].next(arrived);
                std::optional<std::size_t> traced;
                if (options_.trace && n > 0 && !(buffer[0] >= 128 && buffer[0] <= 191)) {
                    traced = trace_.size();
                    trace_.push_back(TracedPacket{direction, start_ + to_duration(arrived), std::nullopt,
                                                  std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
                }
                if (verdict.dropped) {
                    ++counts.packets.dropped;
                    if (rtp) ++counts.rtp.dropped;
                    continue;
                }
                if (verdict.held) {
                    ++counts.packets.held;
                    if (rtp) ++counts.rtp.held;
                }
                std::array<Order, 2>& order = order_[at(direction)];
                in_flight.push(InFlight{verdict.deliver_ms, serial++, by_real_.at(from)->fd, *socket.real,
                                        std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), direction, rtp,
                                        order[0].next++, rtp ? order[1].next++ : 0, arrived, traced});
            }
        }
        while (!in_flight.empty() && in_flight.top().deliver_ms <= now_ms()) {
            forward(in_flight.top());
            in_flight.pop();
        }
    }
}

void UdpRelay::forward(const InFlight& packet) {
    const sockaddr_in to = to_sockaddr(packet.to);
    (void)::sendto(packet.from_fd, packet.bytes.data(), packet.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
    const double delay = now_ms() - packet.arrived_ms;
    auto account = [delay](LinkCounts& c, Order& order, std::uint64_t index) {
        ++c.forwarded;
        c.delay_ms_total += delay;
        if (order.any_forwarded && index < order.highest_forwarded) {
            ++c.reordered;
        } else {
            order.highest_forwarded = index;
            order.any_forwarded = true;
        }
    };
    std::array<Order, 2>& order = order_[at(packet.direction)];
    std::lock_guard lock(mutex_);
    if (packet.traced) trace_[*packet.traced].delivered = start_ + to_duration(now_ms());
    DirectionCounts& counts = counts_[at(packet.direction)];
    account(counts.packets, order[0], packet.index);
    if (packet.rtp) account(counts.rtp, order[1], packet.rtp_index);
}

}  // namespace varnel::testing
