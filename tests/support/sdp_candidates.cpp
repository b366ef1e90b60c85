#include "sdp_candidates.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace varnel::testing {

namespace {

constexpr std::string_view CANDIDATE = "a=candidate:";
constexpr std::string_view RTCP = "a=rtcp:";
const Endpoint NO_ADDRESS{"0.0.0.0", 9};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

bool is_ipv4(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// "a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
// with the relay's address and port, or nullopt when the candidate goes.
std::optional<std::string> relayed_candidate(const std::string& line, const RelayFor& relay_for,
                                             std::map<Endpoint, Endpoint>& relayed) {
    if (!relay_for) return std::nullopt;
    std::vector<std::string> f = split(line, ' ');
    if (f.size() < 8 || f[6] != "typ" || f[7] != "host" || !iequals(f[2], "udp") || !is_ipv4(f[4])) return std::nullopt;
    const auto port = parse_port(f[5]);
    if (!port) return std::nullopt;
    const Endpoint real{f[4], *port};
    const std::optional<Endpoint> relay = relay_for(real);
    if (!relay) return std::nullopt;
    relayed[real] = *relay;
    f[4] = relay->address;
    f[5] = std::to_string(relay->port);
    return join(f, " ");
}

// The relay endpoint for a media section's default (address, port), or the no-address one.
Endpoint default_for(const std::map<Endpoint, Endpoint>& relayed, const Endpoint& real) {
    const auto it = relayed.find(real);
    return it == relayed.end() ? NO_ADDRESS : it->second;
}

// "c=IN IP4 <address>" with another address; other network types stay.
std::string with_connection_address(const std::string& line, const std::string& address) {
    std::vector<std::string> f = split(line, ' ');
    if (f.size() < 3 || f[1] != "IP4") return line;
    f[2] = address;
    return join(f, " ");
}

std::string connection_address(const std::string& line) {
    const std::vector<std::string> f = split(line, ' ');
    return f.size() >= 3 && f[1] == "IP4" ? f[2] : std::string();
}

// Rewrites one media section (from its m= line to the next): the m= port, its c= line and
// a=rtcp follow the relay endpoint of the default they named.
void rewrite_section(std::vector<std::string>& section, const std::string& session_address,
                     const std::map<Endpoint, Endpoint>& relayed) {
    std::string address = session_address;
    for (const std::string& line : section) {
        if (line.starts_with("c=")) address = connection_address(line);
    }
    std::vector<std::string> m = split(section[0], ' ');
    const auto port = m.size() >= 2 ? parse_port(m[1]) : std::nullopt;
    if (!port || *port == 0) return;  // a rejected section has no address to hide
    const Endpoint relay = default_for(relayed, {address, *port});
    m[1] = std::to_string(relay.port);
    section[0] = join(m, " ");
    for (std::string& line : section) {
        if (line.starts_with("c=")) {
            line = with_connection_address(line, relay.address);
        } else if (line.starts_with(RTCP)) {
            std::vector<std::string> f = split(line.substr(RTCP.size()), ' ');
            const auto rtcp_port = f.empty() ? std::nullopt : parse_port(f[0]);
            const std::string rtcp_address = f.size() >= 4 ? f[3] : address;
            const Endpoint rtcp = rtcp_port ? default_for(relayed, {rtcp_address, *rtcp_port}) : NO_ADDRESS;
            line = std::string(RTCP) + std::to_string(rtcp.port) + " IN IP4 " + rtcp.address;
        }
    }
}

}  // namespace

RewrittenSdp rewrite_candidates(const std::string& sdp, const RelayFor& relay_for) {
    const bool crlf = sdp.find("\r\n") != std::string::npos;
    const bool terminated = !sdp.empty() && sdp.back() == '\n';
    std::vector<std::string> lines = split(sdp, '\n');
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }

    RewrittenSdp result;
    std::map<Endpoint, Endpoint> relayed;
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (!line.starts_with(CANDIDATE)) {
            kept.push_back(line);
        } else if (auto rewritten = relayed_candidate(line, relay_for, relayed)) {
            kept.push_back(*rewritten);
            ++result.relayed;
        } else {
            ++result.removed;
        }
    }

    // The session part, then each media section.
    std::vector<std::string> out;
    std::string session_address;
    std::size_t i = 0;
    for (; i < kept.size() && !kept[i].starts_with("m="); ++i) {
        std::string line = kept[i];
        if (line.starts_with("c=")) {
            session_address = connection_address(line);
            std::string relay_address = NO_ADDRESS.address;
            for (const auto& [real, relay] : relayed) {
                if (real.address == session_address) relay_address = relay.address;
            }
            line = with_connection_address(line, relay_address);
        }
        out.push_back(line);
    }
    while (i < kept.size()) {
        std::vector<std::string> section = {kept[i++]};
        for (; i < kept.size() && !kept[i].starts_with("m="); ++i) section.push_back(kept[i]);
        rewrite_section(section, session_address, relayed);
        out.insert(out.end(), section.begin(), section.end());
    }

    const std::string eol = crlf ? "\r\n" : "\n";
    result.sdp = join(out, eol);
    if (terminated) result.sdp += eol;
    return result;
}

}  // namespace varnel::testing
