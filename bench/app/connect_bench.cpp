// Time to connect over a simulated network: the helper beside a browser client, each in a
// call with the same test peer through the same UdpRelay (tests/support/udp_relay.hpp) with
// the same seed, one seed after another. For each call it reports where the time from
// applying the answer went:
// - read off the wire by the relay, alike for both clients (handshake_phases.hpp): the
//   offerer's first valid ICE pair and its nomination answered, the first ClientHello, the
//   DTLS handshake done, the first SCTP packet; and what the link dropped of each;
// - as the client itself reports it: the helper's "ready"; Chromium's ICE connected, DTLS
//   connected, SCTP connected and the data channel open (its page's own times).
// Then, per client and phase, the median and range over the seeds.
//
// The helper is the real binary on a private PulseAudio server (started here); the browser
// client is the test peer in its offering role (tests/remote, a tone instead of a
// microphone: the connection does not depend on it). Needs root and a network namespace
// (scripts/bench-connect.sh builds and runs it in one):
//
//   varnel_connect_bench [--net lossy] [--seeds 1-10]
//       [--clients helper,chromium] [--service chromium|pion] [--one-way] [--trace]
//
// --one-way: the helper's second address (198.18.0.2) is heard but never heard back, so its
// candidates hear the remote's checks and cannot answer them. --trace: every handshake packet
// of each call, with its fate. Not a Google Benchmark program:
// it prints its own tables.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "handshake_phases.hpp"
#include "helper_process.hpp"
#include "pulse_server.hpp"
#include "remote_peer.hpp"
#include "subprocess.hpp"
#include "summary.hpp"
#include "test_paths.hpp"
#include "timed_recorder.hpp"
#include "udp_relay.hpp"

namespace varnel::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using testing::RemotePeer;

constexpr auto CONNECT_TIMEOUT = 60s;
constexpr auto PEER_TIMEOUT = 90s;  // the first reply waits for Chromium's launch

struct Options {
    std::string net = "lossy";
    std::uint64_t first_seed = 1;
    std::uint64_t last_seed = 10;
    bool helper = true;
    bool chromium = true;
    std::string service = "chromium";
    bool one_way = false;
    bool trace = false;  // print every handshake packet of each call
};

// The phases of one call, in milliseconds after the answer was applied; none: not seen.
using Phases = std::map<std::string, std::optional<double>>;

// The order of the columns: the wire's, then what the clients report.
const std::vector<std::string> WIRE_PHASES = {"ICE valid", "ICE nominated", "DTLS hello", "DTLS done", "SCTP first"};
const std::vector<std::string> CLIENT_PHASES = {"ICE connected", "DTLS connected", "SCTP connected", "open / ready"};

struct Call {
    std::string failure;  // empty when it connected
    Phases phases;
    testing::HandshakePhases wire;
    std::vector<std::string> trace;
};

// One client under test: offers, applies the answer, and says when it is up.
class Client {
public:
    virtual ~Client() = default;
    virtual std::string name() const = 0;
    virtual std::optional<std::string> offer() = 0;
    // Applies the answer; waits until the call is up; fills the phases it reports itself.
    virtual std::string apply(const std::string& answer, SteadyClock::time_point& applied, Phases& phases) = 0;
    virtual void end() = 0;
};

double since(SteadyClock::time_point start, SteadyClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
}

class HelperClient final : public Client {
public:
    explicit HelperClient(testing::Environment env) : env_(std::move(env)) {}
    std::string name() const override { return "helper"; }

    std::optional<std::string> offer() override {
        process_ = std::make_unique<testing::HelperProcess>(env_);
        auto offer = process_->offer(30s);
        if (!offer) {
            std::fprintf(stderr, "helper: %s\n", offer.error().c_str());
            return std::nullopt;
        }
        return *offer;
    }

    std::string apply(const std::string& answer, SteadyClock::time_point& applied, Phases& phases) override {
        applied = SteadyClock::now();
        const Status ready = process_->apply_answer(answer, CONNECT_TIMEOUT);
        if (!ready) return ready.error();
        phases["open / ready"] = since(applied, SteadyClock::now());
        return {};
    }

    void end() override {
        if (!process_) return;
        (void)process_->stop();
        process_.reset();
    }

private:
    testing::Environment env_;
    std::unique_ptr<testing::HelperProcess> process_;
};

// The test peer offering, as a browser client would; its events carry its page's times.
class ChromiumClient final : public Client {
public:
    std::string name() const override { return "chromium"; }

    std::optional<std::string> offer() override {
        peer_.clear_events();
        const json reply = peer_.command({{"cmd", "offer"}, {"tone_hz", 440}, {"gain", 0.3}}, PEER_TIMEOUT);
        if (reply.value("event", "") != "offer") return std::nullopt;
        return reply["sdp"].get<std::string>();
    }

    std::string apply(const std::string& answer, SteadyClock::time_point& applied, Phases& phases) override {
        applied = SteadyClock::now();
        const double applied_wall = testing::wall_clock_ms();
        const json reply = peer_.command({{"cmd", "accept"}, {"sdp", answer}}, PEER_TIMEOUT);
        if (reply.value("event", "") != "accepted") return "answer refused: " + reply.dump();
        const auto is = [](const char* event, const char* key, const char* value) {
            return [=](const json& e) { return e.value("event", "") == event && e.value(key, "") == value; };
        };
        if (!peer_.wait_event([](const json& e) { return e.value("event", "") == "dc_open"; }, CONNECT_TIMEOUT)) {
            return "the data channel did not open";
        }
        const std::vector<std::pair<std::string, std::function<bool(const json&)>>> reported = {
            {"ICE connected", is("ice", "state", "connected")},
            {"DTLS connected", [](const json& e) { return e.value("layer", "") == "dtls" && e.value("state", "") == "connected"; }},
            {"SCTP connected", [](const json& e) { return e.value("layer", "") == "sctp" && e.value("state", "") == "connected"; }},
            {"open / ready", is("dc_open", "label", "oai-events")},
        };
        for (const auto& [phase, matches] : reported) {
            for (const json& e : peer_.events()) {
                if (matches(e) && e.contains("at_ms")) {
                    phases[phase] = e["at_ms"].get<double>() - applied_wall;
                    break;
                }
            }
        }
        return {};
    }

    void end() override { (void)peer_.command({{"cmd", "close"}}, PEER_TIMEOUT); }

private:
    RemotePeer peer_;
};

std::string cell(const std::optional<double>& ms) {
    char text[16];
    if (!ms) return "     -";
    std::snprintf(text, sizeof text, "%6.0f", *ms);
    return text;
}

// One line per packet: when it reached the relay and left it (or "lost"), which way, what it is.
std::vector<std::string> trace_lines(const std::vector<testing::TracedPacket>& trace, SteadyClock::time_point start,
                                     SteadyClock::time_point until) {
    std::vector<std::string> lines;
    for (const testing::TracedPacket& p : trace) {
        if (p.arrived > until) break;
        const testing::WireKind k = testing::classify_wire(p.bytes);
        const char* what = k.kind == testing::WireKind::StunRequest   ? (k.use_candidate ? "check, nominating" : "check")
                           : k.kind == testing::WireKind::StunSuccess ? "check answered"
                           : k.kind == testing::WireKind::StunError   ? "check refused"
                           : k.kind == testing::WireKind::DtlsHandshake
                               ? (k.client_hello ? "DTLS ClientHello" : k.encrypted_handshake ? "DTLS Finished" : "DTLS handshake")
                           : k.kind == testing::WireKind::DtlsData ? "DTLS data"
                                                                    : "other";
        char line[160];
        std::snprintf(line, sizeof line, "  %8.1f -> %8s  %s  %-18s %4zu bytes", since(start, p.arrived),
                      p.delivered ? cell(since(start, *p.delivered)).c_str() : "lost",
                      p.direction == testing::Direction::ToAnswerer ? "to answerer" : "to offerer ", what, p.bytes.size());
        lines.emplace_back(line);
    }
    return lines;
}

Call one_call(Client& client, RemotePeer& service, const Options& options, std::uint64_t seed) {
    testing::UdpRelay::Options link;
    link.to_answerer = link.to_offerer = *testing::profile(options.net);
    link.seed = seed;
    link.trace = true;
    if (options.one_way) link.one_way_address = "198.18.0.2";
    testing::UdpRelay relay(link);

    Call call;
    const auto offer = client.offer();
    if (!offer) {
        call.failure = "no offer";
        return call;
    }
    const json answer =
        service.command({{"cmd", "answer"}, {"sdp", relay.offer(*offer)}, {"tone_hz", 660}, {"gain", 0.0}}, PEER_TIMEOUT);
    if (answer.value("event", "") != "answer") {
        call.failure = "the service gave no answer: " + answer.dump();
        client.end();
        return call;
    }
    SteadyClock::time_point applied;
    call.failure = client.apply(relay.answer(answer["sdp"].get<std::string>()), applied, call.phases);
    const auto up = SteadyClock::now();
    client.end();
    const std::vector<testing::TracedPacket> trace = relay.trace();
    call.wire = testing::handshake_phases(trace, applied, up);
    if (options.trace) call.trace = trace_lines(trace, applied, up);
    call.phases["ICE valid"] = call.wire.ice_valid;
    call.phases["ICE nominated"] = call.wire.ice_nominated;
    call.phases["DTLS hello"] = call.wire.dtls_hello;
    call.phases["DTLS done"] = call.wire.dtls_done;
    call.phases["SCTP first"] = call.wire.first_data;
    return call;
}

void print_header() {
    std::printf("%-9s %5s", "client", "seed");
    for (const auto& p : WIRE_PHASES) std::printf(" %14s", p.c_str());
    for (const auto& p : CLIENT_PHASES) std::printf(" %14s", p.c_str());
    std::printf("   dropped stun/dtls/sctp, DTLS datagrams client/server (largest)\n");
}

void print_call(const std::string& client, std::uint64_t seed, const Call& call) {
    std::printf("%-9s %5llu", client.c_str(), static_cast<unsigned long long>(seed));
    if (!call.failure.empty()) {
        std::printf("  failed: %s\n", call.failure.c_str());
        return;
    }
    for (const auto& p : WIRE_PHASES) std::printf("         %s", cell(call.phases.at(p)).c_str());
    for (const auto& p : CLIENT_PHASES) {
        const auto it = call.phases.find(p);
        std::printf("         %s", cell(it == call.phases.end() ? std::nullopt : it->second).c_str());
    }
    const auto& w = call.wire;
    std::printf("   %d/%d/%d, %d/%d (%zu/%zu)\n", w.dropped_stun, w.dropped_handshake, w.dropped_data,
                w.client_handshake_datagrams, w.server_handshake_datagrams, w.client_largest, w.server_largest);
    for (const std::string& line : call.trace) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void print_summary(const std::string& client, const std::vector<Call>& calls) {
    std::printf("%s, median [min-max] ms over the calls that connected:\n", client.c_str());
    std::vector<std::string> all = WIRE_PHASES;
    all.insert(all.end(), CLIENT_PHASES.begin(), CLIENT_PHASES.end());
    for (const auto& phase : all) {
        std::vector<double> values;
        for (const Call& c : calls) {
            const auto it = c.phases.find(phase);
            if (c.failure.empty() && it != c.phases.end() && it->second) values.push_back(*it->second);
        }
        if (values.empty()) continue;
        const Summary s = summarise(values);
        std::printf("  %-15s %6.0f [%4.0f-%4.0f]  (%zu calls)\n", phase.c_str(), s.median, s.min, s.max, s.count);
    }
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--net" && has_value) {
            o.net = argv[++i];
            if (!testing::profile(o.net)) return false;
        } else if (arg == "--seeds" && has_value) {
            const std::string range = argv[++i];
            const auto dash = range.find('-');
            o.first_seed = std::strtoull(range.c_str(), nullptr, 10);
            o.last_seed = dash == std::string::npos ? o.first_seed : std::strtoull(range.c_str() + dash + 1, nullptr, 10);
            if (o.last_seed < o.first_seed) return false;
        } else if (arg == "--clients" && has_value) {
            const std::string clients = argv[++i];
            o.helper = clients.find("helper") != std::string::npos;
            o.chromium = clients.find("chromium") != std::string::npos;
        } else if (arg == "--service" && has_value) {
            o.service = argv[++i];
            if (o.service != "chromium" && o.service != "pion") return false;
        } else if (arg == "--one-way") {
            o.one_way = true;
        } else if (arg == "--trace") {
            o.trace = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace varnel::bench

int main(int argc, char** argv) {
    using namespace varnel::bench;
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: varnel_connect_bench [--net clean|wifi|lossy|bursty] [--seeds A-B] "
                     "[--clients helper,chromium] [--service chromium|pion] [--one-way] [--trace]\n");
        return 2;
    }
    varnel::testing::PulseServer pulse;
    if (!pulse.started()) {
        std::fprintf(stderr, "no sound server: %s\n", pulse.error().c_str());
        return 1;
    }
    RemotePeer service(options.service == "pion"
                           ? std::vector<std::string>{varnel::testing::binary_dir() + "/tests/remote/pion-peer"}
                           : RemotePeer::chromium_command());
    std::vector<std::unique_ptr<Client>> clients;
    if (options.helper) clients.push_back(std::make_unique<HelperClient>(pulse.env()));
    if (options.chromium) clients.push_back(std::make_unique<ChromiumClient>());

    std::printf("time to connect over \"%s\"%s, service %s, seeds %llu-%llu; ms after the answer was applied\n",
                options.net.c_str(), options.one_way ? " (one-way address)" : "", options.service.c_str(),
                static_cast<unsigned long long>(options.first_seed), static_cast<unsigned long long>(options.last_seed));
    print_header();
    std::map<std::string, std::vector<Call>> calls;
    for (std::uint64_t seed = options.first_seed; seed <= options.last_seed; ++seed) {
        for (auto& client : clients) {
            Call call = one_call(*client, service, options, seed);
            print_call(client->name(), seed, call);
            calls[client->name()].push_back(std::move(call));
        }
    }
    for (auto& client : clients) print_summary(client->name(), calls[client->name()]);
    return 0;
}
