// The call over simulated networks: the real binary on a private PulseAudio server (a 440 Hz
// microphone) in a call with each remote stack (headless Chromium and pion), every packet
// between them crossing a UDP relay whose link model delays, drops and reorders it
// (tests/support/udp_relay.hpp), inside a network namespace the test command creates.
//
// - On every profile audio flows both ways: the remote hears the microphone's tone and the
//   speaker plays the remote's.
// - Under "lossy" the uplink carries Opus in-band FEC and the remote recovers the lost
//   packets with it; reordered downlink packets are played in order, not lost.
// - A remote known only from its checks (NAT-like) connects quickly, and so should a call
//   whose best candidate hears checks but cannot answer them.
//
// Some checks wait for work under way and run once it is in (tests/e2e/CMakeLists.txt): each
// such test reports its figures either way and says it skipped its bound until then.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "e2e_support.hpp"
#include "handshake_phases.hpp"
#include "microphone_speech.hpp"
#include "speaker_analysis.hpp"
#include "udp_relay.hpp"

namespace varnel::testing {
namespace {

// The microphone's tone (TONE_MICROPHONE) and the remote's voice.
constexpr double MIC_HZ = 440.0;
constexpr double REMOTE_HZ = 660.0;
constexpr double PACKET_MS = 20.0;

bool enabled(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::string(value) == "1";
}

// The link's seed: VARNEL_NETSIM_SEED repeats a run printed earlier.
std::uint64_t seed() {
    const char* value = std::getenv("VARNEL_NETSIM_SEED");
    return value ? std::strtoull(value, nullptr, 10) : 17;
}

void report(const std::string& what, double value) {
    std::printf("[ figure   ] %s: %.4g\n", what.c_str(), value);
    ::testing::Test::RecordProperty(what, std::to_string(value));
}

void report_link(const char* name, const LinkCounts& c) {
    std::printf("[ link     ] %s RTP: %llu received, %llu dropped (%.2f %%), %llu reordered (%.2f %%), %llu held, "
                "mean delay %.1f ms\n",
                name, static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.dropped),
                100 * c.dropped_share(), static_cast<unsigned long long>(c.reordered), 100 * c.reordered_share(),
                static_cast<unsigned long long>(c.held), c.mean_delay_ms());
}

// The helper's end-of-track line: "varnel-live: speaker: 12.3 s decoded, 40 ms concealed,
// 20 ms rebuilt from FEC, ... 3 gaps, 5 late and 0 duplicate packets, ...".
struct SpeakerSummary {
    double decoded_s = 0;
    double concealed_ms = 0;
    double rebuilt_ms = 0;
    int gaps = 0;
    int late = 0;
};
// The number just before `unit` in `line` ("12.3" before " s decoded"), or nullopt.
std::optional<double> number_before(const std::string& line, const std::string& unit) {
    const auto end = line.find(unit);
    if (end == std::string::npos) return std::nullopt;
    auto start = end;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.')) --start;
    if (start == end) return std::nullopt;
    return std::stod(line.substr(start, end - start));
}
std::optional<SpeakerSummary> speaker_summary(const std::string& diagnostics) {
    const std::string prefix = "varnel-live: speaker: ";
    const auto at = diagnostics.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const std::string line = diagnostics.substr(at, diagnostics.find('\n', at) - at);
    const auto decoded = number_before(line, " s decoded");
    const auto concealed = number_before(line, " ms concealed");
    const auto rebuilt = number_before(line, " ms rebuilt from FEC");
    const auto gaps = number_before(line, " gaps");
    const auto late = number_before(line, " late");
    if (!decoded || !concealed || !rebuilt || !gaps || !late) return std::nullopt;
    return SpeakerSummary{*decoded, *concealed, *rebuilt, static_cast<int>(*gaps), static_cast<int>(*late)};
}

// pion's DTLS (pion/dtls 2 in Debian) rebuilds a fragmented handshake message only from
// fragments that line up with the first one it kept, while RFC 6347 (4.2.3) asks receivers to
// handle overlapping ones. The helper's flights travel whole (at most 1200 bytes a datagram),
// but after three lost retransmissions OpenSSL cuts them into its smallest datagrams, as RFC
// 6347 allows, and pion's handshake then stalls for good (seen under lossy in a sanitizer
// run). So pion's link is impaired once the call is up; Chromium's from the first packet.
struct RemoteStack {
    std::string name;
    std::vector<std::string> command;
};
RemoteStack chromium() { return {"Chromium", RemotePeer::chromium_command()}; }
RemoteStack pion() { return {"Pion", {binary_dir() + "/tests/remote/pion-peer"}}; }

// One process per stack serves the whole test binary; each "answer" starts a fresh
// connection on it.
class Remotes : public ::testing::Environment {
public:
    static RemotePeer& of(const RemoteStack& stack) {
        auto& remote = running()[stack.name];
        if (!remote) remote = std::make_unique<RemotePeer>(stack.command);
        remote->clear_events();
        return *remote;
    }
    void TearDown() override { running().clear(); }

private:
    static std::map<std::string, std::unique_ptr<RemotePeer>>& running() {
        static std::map<std::string, std::unique_ptr<RemotePeer>> remotes;
        return remotes;
    }
};
const auto* const remotes_environment = ::testing::AddGlobalTestEnvironment(new Remotes);

struct NetCase {
    RemoteStack stack;
    std::string profile;
    AnswerCandidates answer = AnswerCandidates::Relayed;
    bool one_way = false;  // what the helper sends from its second address is lost
    bool ice_lite = false;  // the remote answers as an ICE-lite service (pion only)
};
std::string answer_name(AnswerCandidates a) {
    return a == AnswerCandidates::Relayed ? "" : a == AnswerCandidates::Removed ? "_no_candidates" : "_unreachable_candidates";
}
std::string case_name(const ::testing::TestParamInfo<NetCase>& c) {
    return c.param.stack.name + "_" + c.param.profile + answer_name(c.param.answer) + (c.param.one_way ? "_one_way" : "") +
           (c.param.ice_lite ? "_ice_lite" : "");
}
void PrintTo(const NetCase& c, std::ostream* out) {
    *out << c.stack.name << " over " << c.profile << answer_name(c.answer) << (c.one_way ? ", one way" : "")
         << (c.ice_lite ? ", ICE-lite" : "");
}

// Polls cond every 20 ms until it holds or the (generous) deadline passes.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class NetworkEndToEnd : public ::testing::TestWithParam<NetCase> {
protected:
    static void SetUpTestSuite() { pulse_ = new PulseServer(TONE_MICROPHONE); }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(pulse_->started()) << pulse_->error();
        std::printf("[ link     ] %s, seed %llu\n", GetParam().profile.c_str(), static_cast<unsigned long long>(seed()));
    }

    bool handshake_on_clean_link() const { return GetParam().stack.name == "Pion"; }

    // A relay for this test's stack, its link the named profile both ways (pion's once the
    // call is up); it keeps the
    // handshake packets for connect()'s check.
    UdpRelay::Options link(const std::string& name) const {
        UdpRelay::Options o;
        if (!handshake_on_clean_link()) o.to_answerer = o.to_offerer = *profile(name);
        o.seed = seed();
        o.answer_candidates = GetParam().answer;
        if (GetParam().one_way) o.one_way_address = "198.18.0.2";
        o.trace = true;
        o.lose_first_check_per_path = GetParam().ice_lite;
        return o;
    }

    // offer -> relay -> remote's answer (a silent 660 Hz tone) -> relay -> "ready"; the time
    // from applying the answer to "ready".
    std::chrono::milliseconds connect(HelperProcess& helper, RemotePeer& remote, UdpRelay& relay) {
        auto offer = helper.offer();
        EXPECT_TRUE(offer) << offer.error();
        if (!offer) return {};
        auto answer = remote.answer(
            *offer, {{"tone_hz", REMOTE_HZ}, {"gain", 0.0}, {"ice_lite", GetParam().ice_lite}}, &relay);
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return {};
        EXPECT_EQ(relay.error(), "");
        const auto applied = std::chrono::steady_clock::now();
        // Generous: over a lossy link the handshakes wait on retransmission timers, and a
        // candidate that cannot answer held the helper up 16.7 s when this test was written.
        const Status ready = helper.apply_answer(*answer, 90s);
        EXPECT_TRUE(ready) << ready.error() << "\noffer through the relay:\n"
                           << relay.offer(*offer) << "answer through the relay:\n"
                           << *answer << "packets to the answerer "
                           << relay.counts(Direction::ToAnswerer).packets.received << ", to the offerer "
                           << relay.counts(Direction::ToOfferer).packets.received;
        const auto ready_at = std::chrono::steady_clock::now();
        if (handshake_on_clean_link()) relay.set_links(*profile(GetParam().profile), *profile(GetParam().profile));
        const auto ready_after = std::chrono::duration_cast<std::chrono::milliseconds>(ready_at - applied);
        // Where the time went, off the wire; and the helper's DTLS flights travel whole: not in
        // OpenSSL's 256-byte minimum, never beyond the 1200 bytes any path carries.
        const std::vector<TracedPacket> trace = relay.trace();
        const HandshakePhases phases = handshake_phases(trace, applied, ready_at);
        report("wire: ICE nominated (ms)", phases.ice_nominated.value_or(-1));
        report("wire: DTLS done (ms)", phases.dtls_done.value_or(-1));
        std::size_t largest = 0;
        for (const TracedPacket& p : trace) {
            if (p.direction == Direction::ToAnswerer && classify_wire(p.bytes).kind == WireKind::DtlsHandshake) {
                largest = std::max(largest, p.bytes.size());
            }
        }
        EXPECT_GT(largest, 256u) << "the helper's DTLS flights are cut into OpenSSL's smallest datagrams";
        EXPECT_LE(largest, 1200u);
        // pion has a track once our first packet arrives (Chromium's comes with the offer).
        EXPECT_TRUE(remote.wait_event([](const json& e) { return e["event"] == "track"; }, 30s));
        return ready_after;
    }

    // "stop", "closed", exit 0; the speaker's summary line (reported).
    static std::optional<SpeakerSummary> stop(HelperProcess& helper) {
        const Status stopped = helper.stop();
        EXPECT_TRUE(stopped) << stopped.error();
        const auto summary = speaker_summary(helper.stderr_text());
        if (summary) {
            report("helper: decoded (s)", summary->decoded_s);
            report("helper: concealed (ms)", summary->concealed_ms);
            report("helper: rebuilt from FEC (ms)", summary->rebuilt_ms);
            report("helper: gaps", summary->gaps);
            report("helper: late packets", summary->late);
        }
        return summary;
    }

    // The remote's packets from now until `packets` more of them have reached the helper
    // (four times their length, and 30 s, as the deadline).
    static void let_downlink_run(UdpRelay& relay, std::uint64_t packets) {
        const std::uint64_t from = relay.counts(Direction::ToOfferer).rtp.forwarded;
        EXPECT_TRUE(wait_until([&] { return relay.counts(Direction::ToOfferer).rtp.forwarded >= from + packets; },
                               std::chrono::milliseconds(packets * 80 + 30000)));
    }

    static PulseServer* pulse_;
};
PulseServer* NetworkEndToEnd::pulse_ = nullptr;

// ---- Audio both ways, on every profile ----

class AudioBothWays : public NetworkEndToEnd {};
INSTANTIATE_TEST_SUITE_P(Profiles, AudioBothWays,
                         ::testing::Values(NetCase{chromium(), "clean"}, NetCase{chromium(), "wifi"},
                                           NetCase{chromium(), "lossy"}, NetCase{chromium(), "bursty"},
                                           NetCase{pion(), "clean"}, NetCase{pion(), "wifi"}, NetCase{pion(), "lossy"},
                                           NetCase{pion(), "bursty"}),
                         case_name);

TEST_P(AudioBothWays, TheRemoteHearsTheMicrophoneAndTheSpeakerPlaysTheRemote) {
    RemotePeer& remote = Remotes::of(GetParam().stack);
    UdpRelay relay(link(GetParam().profile));
    HelperProcess helper(pulse_->env());
    const auto ready_after = connect(helper, remote, relay);
    ASSERT_FALSE(HasFailure());
    report("answer to \"ready\" (ms)", static_cast<double>(ready_after.count()));

    // Uplink, while the remote is silent (so the echo gate has nothing to hold back).
    const auto heard = remote.command({{"cmd", "analyse"}, {"ms", 2000}});
    ASSERT_EQ(heard["event"], "analysis") << heard.dump();
    EXPECT_NEAR(heard["freq_hz"].get<double>(), MIC_HZ, 15.0) << heard.dump();
    EXPECT_GT(heard["rms"].get<double>(), 0.05) << heard.dump();

    // Downlink: the remote's tone on the speaker, most of 4 s of it at its pitch.
    ASSERT_EQ(remote.command({{"cmd", "gain"}, {"value", 0.3}})["event"], "gain");
    TimedRecorder recorder("speaker.monitor", pulse_->env());
    ASSERT_TRUE(recorder.wait_for_samples(5 * 48000, 60s)) << "the recording stalled";
    recorder.stop();
    const auto played = recorder.samples();
    const std::span<const std::int16_t> last_4s(played.end() - 4 * 48000, played.end());
    const ToneStats tone = analyse_tone(last_4s);
    EXPECT_NEAR(tone.frequency, REMOTE_HZ, 15.0);
    EXPECT_GE(tone.loud_windows, 200u) << "of 400 windows of 10 ms";
    report("speaker: silent 10 ms blocks (share)", silent_blocks(last_4s).share());

    const DirectionCounts up = relay.counts(Direction::ToAnswerer);
    const DirectionCounts down = relay.counts(Direction::ToOfferer);
    report_link("up", up.rtp);
    report_link("down", down.rtp);
    EXPECT_GE(up.rtp.forwarded, 200u) << "the uplink crossed the relay";
    EXPECT_GE(down.rtp.forwarded, 200u) << "the downlink crossed the relay";
    if (GetParam().profile == "clean") {
        EXPECT_EQ(up.packets.dropped + down.packets.dropped, 0u);
    }
    const auto summary = stop(helper);
    EXPECT_TRUE(summary) << helper.stderr_text();
}

// ---- Under "lossy": FEC on the uplink, reordering on the downlink ----

class LossyLink : public NetworkEndToEnd {};
INSTANTIATE_TEST_SUITE_P(Stacks, LossyLink,
                         ::testing::Values(NetCase{chromium(), "lossy"}, NetCase{pion(), "lossy"}), case_name);

// The uplink carries Opus in-band FEC and the remote rebuilds lost packets from it. pion
// reads the LBRR flag of every packet and counts the losses whose successor carries FEC;
// Chromium decodes with it and counts the FEC frames it did not discard. The microphone
// speaks for this one: Opus adds FEC only to frames it takes for speech, which a steady
// tone is not, nor are the quiet ends of syllables (about a fifth of the packets here), so
// at most that share of the losses is recoverable: most of them, not all.
TEST_P(LossyLink, TheRemoteRecoversUplinkLossWithInBandFec) {
    RemotePeer& remote = Remotes::of(GetParam().stack);
    UdpRelay relay(link("lossy"));
    MicrophoneSpeech speech(*pulse_);
    ASSERT_EQ(speech.error(), "");
    HelperProcess helper(pulse_->env());
    connect(helper, remote, relay);
    ASSERT_FALSE(HasFailure());

    // 2 s for the encoder to hear of the loss, then 15 s measured.
    auto received = [&] { return remote.command({{"cmd", "stats"}}).value("packetsReceived", 0L); };
    ASSERT_TRUE(wait_until([&] { return received() >= 100; }, 60s));
    const json before = remote.command({{"cmd", "stats"}});
    const LinkCounts link_before = relay.counts(Direction::ToAnswerer).rtp;
    ASSERT_TRUE(wait_until([&] { return received() >= before.value("packetsReceived", 0L) + 750; }, 120s));
    const json after = remote.command({{"cmd", "stats"}});
    const LinkCounts link_after = relay.counts(Direction::ToAnswerer).rtp;
    report_link("up", link_after);

    const double lost_share = static_cast<double>(link_after.dropped - link_before.dropped) /
                              static_cast<double>(link_after.received - link_before.received);
    report("uplink lost on the link (share)", lost_share);
    auto delta = [&](const char* field) { return after.value(field, 0.0) - before.value(field, 0.0); };
    bool recovered = false;
    std::string why;
    if (GetParam().stack.name == "Pion") {
        const double lbrr_share = delta("lbrr_packets") / delta("packetsReceived");
        const double recoverable = delta("lost_packets") > 0 ? delta("fec_recoverable") / delta("lost_packets") : 0.0;
        report("pion: packets carrying FEC (share)", lbrr_share);
        report("pion: lost packets its successor's FEC rebuilds (share)", recoverable);
        recovered = lbrr_share >= 0.5 && recoverable >= 0.5;
        why = "FEC on " + std::to_string(lbrr_share) + " of the packets; " + std::to_string(recoverable) +
              " of the losses recoverable";
    } else {
        // NetEq takes each packet's FEC as a frame of its own and discards it when its own
        // packet does come, or comes too late to be of use: the rest rebuilt lost packets.
        // What it conceals is reported, not held: besides the losses FEC cannot cover, it
        // counts the stretches its jitter buffer ran dry, which a loaded machine or a helper
        // slowed by a sanitizer brings on (the call benchmark sets the target for it).
        const double fec_share = delta("fecPacketsReceived") / delta("packetsReceived");
        const double dropped = static_cast<double>(link_after.dropped - link_before.dropped);
        const double rebuilt =
            dropped > 0 ? (delta("fecPacketsReceived") - delta("fecPacketsDiscarded")) / dropped : 0.0;
        report("Chromium: packets carrying FEC (share)", fec_share);
        report("Chromium: lost packets rebuilt from FEC (share)", rebuilt);
        report("Chromium: concealed (share)", delta("concealedSamples") / delta("totalSamplesReceived"));
        recovered = fec_share >= 0.5 && rebuilt >= 0.5;
        why = "FEC on " + std::to_string(fec_share) + " of the packets; " + std::to_string(rebuilt) +
              " of the losses rebuilt from it";
    }
    stop(helper);
    if (!enabled("VARNEL_E2E_UPLINK_FEC")) {
        GTEST_SKIP() << "the helper does not send in-band FEC yet (VARNEL_E2E_UPLINK_FEC): " << why;
    }
    EXPECT_TRUE(recovered) << why;
}

// Packets the link delivers out of order reach the speaker in order: the helper loses no
// more than the link dropped, plus a tenth of what it reordered (those later than the
// playout delay may come too late) and 1 % of all, and counts few of them late. Today a
// third or more of the reordered packets are lost.
TEST_P(LossyLink, ReorderedDownlinkPacketsArePlayedInOrder) {
    RemotePeer& remote = Remotes::of(GetParam().stack);
    UdpRelay relay(link("lossy"));
    HelperProcess helper(pulse_->env());
    connect(helper, remote, relay);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(remote.command({{"cmd", "gain"}, {"value", 0.3}})["event"], "gain");
    let_downlink_run(relay, 750);
    const LinkCounts down = relay.counts(Direction::ToOfferer).rtp;
    report_link("down", down);
    const auto summary = stop(helper);
    ASSERT_TRUE(summary) << helper.stderr_text();

    ASSERT_GT(down.reordered, 50u) << "the link reordered too little to tell";
    const double lost_by_helper = (summary->concealed_ms + summary->rebuilt_ms) / PACKET_MS;
    const double allowed = static_cast<double>(down.dropped) + 0.1 * static_cast<double>(down.reordered) +
                           0.01 * static_cast<double>(down.forwarded);
    report("helper: packets lost to the speaker", lost_by_helper);
    report("link: packets dropped", static_cast<double>(down.dropped));
    report("link: packets reordered", static_cast<double>(down.reordered));
    const std::string why = std::to_string(lost_by_helper) + " packets concealed or rebuilt, " +
                            std::to_string(summary->late) + " late; the link dropped " + std::to_string(down.dropped) +
                            " and reordered " + std::to_string(down.reordered);
    if (!enabled("VARNEL_E2E_REORDERED_PLAYED")) {
        GTEST_SKIP() << "reordered packets do not reach the playout buffer yet (VARNEL_E2E_REORDERED_PLAYED): " << why;
    }
    EXPECT_LE(lost_by_helper, allowed) << why;
    EXPECT_LE(summary->late, 0.1 * static_cast<double>(down.reordered)) << why;
}

// ---- A remote known only from its checks ----

// Browsers connect in well under a second in each case below; the bound leaves a wide
// margin for a loaded machine and still tells a stalled nomination (16.7 s) apart.
constexpr auto CONNECT_BOUND = 2000ms;
// pion keeps checking a pair that cannot answer for 1.2 s (OneWayCandidate below).
constexpr auto PION_ONE_WAY_BOUND = 2500ms;

// The helper connects, and the call carries the microphone; the time to "ready" is reported.
class UnusualPaths : public NetworkEndToEnd {
protected:
    std::chrono::milliseconds connect_and_hear() {
        RemotePeer& remote = Remotes::of(GetParam().stack);
        UdpRelay relay(link("clean"));
        HelperProcess helper(pulse_->env());
        const auto ready_after = connect(helper, remote, relay);
        if (HasFailure()) return ready_after;
        report("answer to \"ready\" (ms)", static_cast<double>(ready_after.count()));
        const auto heard = remote.command({{"cmd", "analyse"}, {"ms", 1000}});
        EXPECT_NEAR(heard.value("freq_hz", 0.0), MIC_HZ, 15.0) << heard.dump();
        stop(helper);
        return ready_after;
    }
};

// The helper reaches the remote only at the address its checks come from (peer-reflexive),
// through the relay's learnt mapping: the answer has no candidate at all, or only ones that
// lead nowhere (a remote behind a NAT announcing its private addresses).
class NatLike : public UnusualPaths {};
INSTANTIATE_TEST_SUITE_P(Stacks, NatLike,
                         ::testing::Values(NetCase{chromium(), "clean", AnswerCandidates::Removed},
                                           NetCase{chromium(), "clean", AnswerCandidates::Unreachable},
                                           NetCase{pion(), "clean", AnswerCandidates::Removed},
                                           NetCase{pion(), "clean", AnswerCandidates::Unreachable}),
                         case_name);

TEST_P(NatLike, ARemoteKnownOnlyFromItsChecksConnectsQuickly) {
    const auto ready_after = connect_and_hear();
    ASSERT_FALSE(HasFailure());
    EXPECT_LT(ready_after, CONNECT_BOUND);
}

// The helper's candidate of highest priority (on its second address) hears the remote's
// checks, but what it sends is lost, as from an interface whose way out is broken; its
// other candidate works. libnice nominates the pair that works only once no check is in
// progress, and each of the remote's checks on the broken pair triggers one of ours (500 ms
// unanswered). Chromium checks that pair about once a second, so ours ends between two of
// them: 0.8 s. pion checks every pair every 200 ms and gives up on one after seven
// unanswered checks (1.2 s); ours ends 500 ms after its last: 1.7-2.0 s, hence pion's own
// bound. Before each check went once: 16.7 s with Chromium, 3.3 s with pion. A browser
// client in the same place took 0.1-0.4 s.
class OneWayCandidate : public UnusualPaths {};
INSTANTIATE_TEST_SUITE_P(Stacks, OneWayCandidate,
                         ::testing::Values(NetCase{chromium(), "clean", AnswerCandidates::Relayed, true},
                                           NetCase{pion(), "clean", AnswerCandidates::Relayed, true}),
                         case_name);

TEST_P(OneWayCandidate, DoesNotHoldUpTheCall) {
    const auto ready_after = connect_and_hear();
    ASSERT_FALSE(HasFailure());
    if (!enabled("VARNEL_E2E_ONE_WAY_FAST")) {
        GTEST_SKIP() << "the helper still waits for a candidate that cannot answer (VARNEL_E2E_ONE_WAY_FAST): "
                     << ready_after.count() << " ms";
    }
    EXPECT_LT(ready_after, GetParam().stack.name == "Pion" ? PION_ONE_WAY_BOUND : CONNECT_BOUND);
}

// An ICE-lite service (a=ice-lite, as many media servers are) answers the helper's checks and
// never sends its own, so no check of its triggers a new one of ours: a check lost on the way
// is sent again by the helper, or never. Here the first check on each path is lost.
class IceLiteService : public UnusualPaths {};
INSTANTIATE_TEST_SUITE_P(Stacks, IceLiteService,
                         ::testing::Values(NetCase{pion(), "clean", AnswerCandidates::Relayed, false, true}), case_name);

TEST_P(IceLiteService, ConnectsThoughTheFirstCheckOnEachPathIsLost) {
    const auto ready_after = connect_and_hear();
    ASSERT_FALSE(HasFailure());
    EXPECT_LT(ready_after, CONNECT_BOUND);
}

}  // namespace
}  // namespace varnel::testing
