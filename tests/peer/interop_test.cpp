// The peer against two independent WebRTC stacks playing the voice service (tests/remote):
// headless Chromium and pion. Each answers our offer, sends a tone and data-channel
// messages, and reports what it receives from us; the helper itself, on a private sound
// server, says goodbye to each when told to stop. pion routes RTP only by the SSRCs an
// offer declares, and reports the header extensions on the wire and what its DTLS and SCTP
// layers receive; it can also drop some of our packets before its own receiver reports count
// them, as a lossy link would, and tells which carry in-band FEC and which it rebuilt from it.
// Runs inside a network namespace of its own (scripts/in-netns.sh), so no packet leaves the
// machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <thread>

#include "audio/playout/playout_buffer.hpp"
#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "dsp/rms.hpp"
#include "peer/peer.hpp"
#include "helper_process.hpp"
#include "peer_fixture.hpp"
#include "pulse_server.hpp"
#include "microphone_speech.hpp"
#include "remote_peer.hpp"
#include "test_paths.hpp"
#include "tone_analysis.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double OUR_TONE_HZ = 440.0;
constexpr double REMOTE_TONE_HZ = 660.0;

// Sends 20 ms Opus frames of a 440 Hz tone in real time on its own thread until stopped.
class ToneSender {
public:
    explicit ToneSender(Peer& peer) : peer_(peer), thread_([this] { run(); }) {}
    ~ToneSender() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_.load(); }
    bool failed() const { return failed_.load(); }

private:
    void run() {
        Result<Encoder> encoder = Encoder::create();
        if (!encoder) {
            failed_ = true;
            return;
        }
        std::vector<std::int16_t> frame(FRAME_SAMPLES);
        std::uint64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            for (auto& s : frame) {
                double t = static_cast<double>(n++) / 48000.0;
                s = static_cast<std::int16_t>(8000.0 * std::sin(2 * std::numbers::pi * OUR_TONE_HZ * t));
            }
            Result<std::vector<std::uint8_t>> packet = encoder->encode(frame);
            if (!packet || !peer_.send_opus(std::move(packet).value())) failed_ = true;
            ++sent_;
            next += 20ms;
            std::this_thread::sleep_until(next);  // real-time pacing, not synchronisation
        }
    }

    Peer& peer_;
    std::atomic<bool> running_{true};
    std::atomic<int> sent_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// A remote stack the tests run against, by the program that drives it.
struct RemoteStack {
    std::string name;
    std::vector<std::string> command;
    // pion's SCTP association closes the DTLS connection under it when it ends, and a DTLS
    // connection ended by close_notify can leave its association waiting: whichever of our
    // goodbyes it handles first (they arrive a millisecond apart) ends both layers.
    bool layers_end_together = false;
};

RemoteStack chromium() { return {"Chromium", RemotePeer::chromium_command()}; }
std::string stack_name(const ::testing::TestParamInfo<RemoteStack>& stack) { return stack.param.name; }
// Built next to the tests (tests/peer/CMakeLists.txt).
RemoteStack pion() { return {"Pion", {binary_dir() + "/tests/remote/pion-peer"}, true}; }

// The remote learns of our end at once, on every layer, not when ICE consent runs out 30 s
// later: the data channel closes, the association ends on our ABORT and DTLS receives our
// close_notify (Chromium's DTLS transport closes on nothing else).
void expect_goodbye(RemotePeer& remote, const RemoteStack& stack) {
    auto closed = [](const char* layer) {
        return [layer](const json& e) {
            return e["event"] == "transport" && e["layer"] == layer && e["state"] == "closed";
        };
    };
    EXPECT_TRUE(remote.wait_event([](const json& e) { return e["event"] == "dc_close"; }, 5s));
    EXPECT_TRUE(remote.wait_event(closed("dtls"), 5s)) << ::testing::PrintToString(remote.events());
    if (!stack.layers_end_together) {
        EXPECT_TRUE(remote.wait_event(closed("sctp"), 5s)) << ::testing::PrintToString(remote.events());
        return;
    }
    // Either the association ended on our ABORT, or DTLS took our close_notify first.
    EXPECT_TRUE(remote.wait_event(
        [&](const json& e) {
            return (closed("sctp")(e) && e.value("abort", false)) ||
                   (closed("dtls")(e) && e.value("close_notify", false));
        },
        5s))
        << ::testing::PrintToString(remote.events());
}

// One process per stack serves the whole test binary; each "answer" starts a fresh
// connection on it.
class Remotes : public ::testing::Environment {
public:
    static RemotePeer& of(const RemoteStack& stack) {
        auto& remote = running()[stack.name];
        if (!remote) remote = std::make_unique<RemotePeer>(stack.command);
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

// What follows `prefix` up to the end of its line, on the first line that starts with it
// after the line that starts with `after` ("" for anywhere).
std::string sdp_value(const std::string& sdp, const std::string& prefix, const std::string& after = "") {
    std::size_t from = after.empty() ? 0 : sdp.find("\n" + after);
    if (from == std::string::npos) return {};
    std::size_t at = sdp.find("\n" + prefix, from);
    if (at == std::string::npos) return {};
    at += 1 + prefix.size();
    return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

class InteropTest : public PeerFixture, public ::testing::WithParamInterface<RemoteStack> {
protected:
    void SetUp() override {
        remote_ = &Remotes::of(GetParam());
        remote_->clear_events();
        PeerFixture::SetUp();
    }

    // Offer to the remote, apply its answer; returns the answer SDP.
    std::string negotiate(json answer_options = json::object()) {
        Result<std::string> offer = peer_->create_offer();
        EXPECT_TRUE(offer.ok()) << offer.error();
        if (!offer) return {};
        offer_ = offer.value();
        if (!answer_options.contains("tone_hz")) answer_options["tone_hz"] = REMOTE_TONE_HZ;
        Result<std::string> answer = remote_->answer(offer_, answer_options);
        EXPECT_TRUE(answer.ok()) << answer.error();
        if (!answer) return {};
        Result<OpusSendTerms> applied = peer_->apply_answer(*answer);
        EXPECT_TRUE(applied.ok()) << applied.error();
        return *answer;
    }

    void connect(json answer_options = json::object()) {
        negotiate(std::move(answer_options));
        ASSERT_TRUE(events_.wait_for("Connected", 20s)) << ::testing::PrintToString(events_.drain());
        ASSERT_TRUE(events_.wait_for("DcOpen", 20s)) << ::testing::PrintToString(events_.drain());
        ASSERT_TRUE(remote_->wait_event(
            [](const json& e) { return e["event"] == "dc_open"; }, 20s));
    }

    // What a speaker would play of the received packets: a playout buffer pulled 10 ms every
    // 10 ms, until `samples` of the remote's audio have come out or 20 s have passed.
    std::vector<std::int16_t> play_out(std::size_t samples) {
        auto playout = PlayoutBuffer::create();
        EXPECT_TRUE(playout.ok());
        std::vector<std::int16_t> heard, block(480);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto next = std::chrono::steady_clock::now();
        while (heard.size() < samples && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_until(next);  // the speaker's pace
            next += 10ms;
            pipes_.playback->drain([&](const RtpPacket& p) { playout.value().insert(p); });
            if (playout.value().pull(block, PlayoutClock::now())) heard.insert(heard.end(), block.begin(), block.end());
        }
        return heard;
    }

    RemotePeer* remote_ = nullptr;
    std::string offer_;
};

INSTANTIATE_TEST_SUITE_P(Stacks, InteropTest, ::testing::Values(chromium(), pion()),
                         stack_name);

TEST_P(InteropTest, CarriesAudioBothWays) {
    // Packets before the connection are accepted and dropped, not queued for later.
    Result<Encoder> encoder = Encoder::create();
    ASSERT_TRUE(encoder.ok());
    for (int i = 0; i < 50; ++i) {
        auto packet = encoder->encode(std::vector<std::int16_t>(FRAME_SAMPLES));
        ASSERT_TRUE(peer_->send_opus(std::move(packet).value()).ok());
    }
    connect();
    ToneSender tone(*peer_);

    // The remote's packets reach the playback queue and play out as its tone.
    const auto heard = play_out(24000);
    ASSERT_GE(heard.size(), 24000u);
    // Skip the first 100 ms (decoder start-up) before measuring.
    std::vector<std::int16_t> steady(heard.begin() + 4800, heard.end());
    EXPECT_GT(rms_i16(steady), 0.1f);  // the tone's amplitude is 0.3 of full scale: RMS about 0.21
    EXPECT_NEAR(analyse_tone(steady, 0.01).frequency, REMOTE_TONE_HZ, 15.0);

    // What we send is counted and heard by the remote at 440 Hz, on the stream and track
    // the offer declares (pion fires its track only once RTP arrives with a declared SSRC).
    json analysis = remote_->command({{"cmd", "analyse"}, {"ms", 1000}});
    ASSERT_EQ(analysis["event"], "analysis") << analysis.dump();
    EXPECT_NEAR(analysis["freq_hz"].get<double>(), OUR_TONE_HZ, 5.0);
    EXPECT_GT(analysis["rms"].get<double>(), 0.05);
    tone.stop();
    EXPECT_FALSE(tone.failed());
    json stats = remote_->command({{"cmd", "stats"}});
    ASSERT_EQ(stats["event"], "stats") << stats.dump();
    EXPECT_TRUE(g_ascii_strcasecmp(stats["codec"].get<std::string>().c_str(), "audio/opus") == 0)
        << stats.dump();
    EXPECT_GE(stats["packetsReceived"].get<int>(), tone.sent() * 9 / 10) << stats.dump();
    EXPECT_LE(stats["packetsReceived"].get<int>(), tone.sent()) << stats.dump();
    EXPECT_TRUE(remote_->saw_event([](const json& e) {
        return e["event"] == "track" && e["stream_id"] == "varnel-live" && e["track_id"] == "audio";
    })) << ::testing::PrintToString(remote_->events());
    EXPECT_FALSE(remote_->saw_event([](const json& e) { return e["event"] == "unhandled_rtp"; }));
    EXPECT_FALSE(remote_->saw_event([](const json& e) { return e["event"] == "dc_message"; }))
        << "the events channel must never be written";
}

TEST_P(InteropTest, ErrorMessagesOnTheEventsChannelBecomeDcErrors) {
    connect();
    struct Case {
        const char* cmd;  // "send" (text message) or "send_binary"
        std::string text;
        std::optional<std::string> dc_error;
    };
    const std::string long_message(5000, 'x');
    const std::vector<Case> cases = {
        {"send", R"({"type":"error","error":{"message":"boom"}})", "boom"},
        {"send_binary", R"({"type":"error","message":"binary boom"})", "binary boom"},
        {"send", R"({"type":"response.done","response":{}})", std::nullopt},
        {"send", R"({"type":"Error","message":"case matters"})", std::nullopt},
        {"send", "not json", std::nullopt},
        {"send", R"({"type":"error","error":{"message":5},"b":1})",
         R"({"b":1,"error":{"message":5},"type":"error"})"},
        {"send", R"({"type":"error","error":{"message":")" + long_message + R"("}})",
         std::string(2000, 'x')},
        {"send", R"({"type":"error","message":"last"})", "last"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        json reply = remote_->command({{"cmd", c.cmd}, {"text", c.text}});
        ASSERT_EQ(reply["event"], "sent") << reply.dump();
        if (c.dc_error) expected.push_back("DcError(" + *c.dc_error + ")");
    }
    ASSERT_TRUE(events_.wait_for("DcError(last)", 20s));
    std::vector<std::string> errors;
    for (const std::string& e : events_.drain()) {
        if (e.starts_with("DcError")) errors.push_back(e);
    }
    EXPECT_THAT(errors, ElementsAreArray(expected));
}

TEST_P(InteropTest, RemoteCloseEndsTheConnectionAsClosed) {
    connect();
    json reply = remote_->command({{"cmd", "close"}});
    ASSERT_EQ(reply["event"], "closed") << reply.dump();
    const auto closed_at = std::chrono::steady_clock::now();
    // The hang-up is seen from the association's abort, not from seconds of silence.
    ASSERT_TRUE(events_.wait_until(
        [](const PeerEvent& e) { return std::holds_alternative<PeerClosed>(e); }, 10s));
    const auto took = std::chrono::steady_clock::now() - closed_at;
    EXPECT_LT(took, 4s);
    RecordProperty("remote_close_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_THAT(events_.drain(), ElementsAre("Connected", "DcOpen", "Closed(peer_closed)"));
}

TEST_P(InteropTest, OurCloseSaysGoodbyeOnEveryLayer) {
    connect();
    ToneSender tone(*peer_);
    const auto start = std::chrono::steady_clock::now();
    peer_->close();
    tone.stop();
    expect_goodbye(*remote_, GetParam());
    RecordProperty("remote_saw_close_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    EXPECT_THAT(events_.drain(), ElementsAre("Connected", "DcOpen"));
    EXPECT_THAT(stderr_.lines(), ::testing::Contains("varnel-live: peer connection state closed"));
}

TEST_P(InteropTest, KeepsGoingWhenNobodyReadsItsEvents) {
    connect();
    events_.close_receiver();
    ASSERT_EQ(remote_->command({{"cmd", "send"}, {"text", R"({"type":"error","message":"x"})"}})["event"],
              "sent");
    ASSERT_EQ(remote_->command({{"cmd", "close"}})["event"], "closed");
    // The hang-up is still noticed and logged; the lost events hurt nobody.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto logged_closed = [&] {
        auto lines = stderr_.lines();
        return std::find(lines.begin(), lines.end(), "varnel-live: peer connection state closed") !=
               lines.end();
    };
    while (!logged_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged_closed());
}

// The remote's receiver reports on our audio reach us as PeerRemoteLoss, over a link that
// loses nothing: Chromium's every few seconds inside its sender reports, pion's every second.
TEST_P(InteropTest, TheRemotesReportsOnOurAudioReachUs) {
    connect();
    ToneSender tone(*peer_);
    ASSERT_TRUE(events_.wait_for_loss_reports(1, 20s)) << ::testing::PrintToString(events_.drain());
    tone.stop();
    EXPECT_THAT(events_.loss_reports(), ::testing::Each(::testing::Lt(0.02))) << "nothing is lost here";
}

// Silences every packet inside this test's network namespace (all traffic between its
// addresses runs over lo) for the life of the object. Refuses outside a private namespace.
class Blackhole {
public:
    // The namespace of scripts/in-netns.sh: its own interface, and not the parent's network.
    static bool in_private_namespace() {
        auto ns_of = [](const std::string& pid) {
            char buf[64] = {};
            ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
            return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        };
        std::string mine = ns_of("self");
        std::string parent = ns_of(std::to_string(getppid()));
        return if_nametoindex("varnel-a") != 0 && !mine.empty() && !parent.empty() && mine != parent;
    }
    Blackhole() { on_ = std::system("tc qdisc add dev lo root blackhole") == 0; }
    ~Blackhole() {
        if (on_) (void)std::system("tc qdisc del dev lo root");
    }
    bool on() const { return on_; }

private:
    bool on_ = false;
};

// The silence test needs only one remote: what it checks is our own liveness watch.
class SilentRemoteTest : public InteropTest {};
INSTANTIATE_TEST_SUITE_P(Stacks, SilentRemoteTest, ::testing::Values(chromium()),
                         stack_name);

TEST_P(SilentRemoteTest, RemoteVanishingSilentlyDisconnectsThenFails) {
    if (!Blackhole::in_private_namespace()) GTEST_SKIP() << "needs scripts/in-netns.sh";
    connect();
    ToneSender tone(*peer_);
    const auto start = std::chrono::steady_clock::now();
    Blackhole silence;
    ASSERT_TRUE(silence.on());
    auto since = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    };
    ASSERT_TRUE(events_.wait_for("Closed(peer_failed)", 60s)) << ::testing::PrintToString(events_.drain());
    RecordProperty("failed_after_ms", since());
    EXPECT_THAT(events_.drain(), ElementsAre("Connected", "DcOpen", "Closed(peer_failed)"));
    auto lines = stderr_.lines();
    EXPECT_THAT(lines, ::testing::IsSupersetOf({"varnel-live: peer connection state disconnected",
                                                "varnel-live: peer connection state failed"}));
    EXPECT_GE(since(), 25000);
}

TEST_P(InteropTest, TamperedFingerprintNeverConnects) {
    negotiate({{"tamper_fingerprint", true}});
    ToneSender tone(*peer_);
    ASSERT_TRUE(events_.wait_for("Closed(peer_failed)", 20s))
        << ::testing::PrintToString(events_.drain());
    // Keep sending for a while: none of it may reach the remote, and its handshake with us
    // never completes (it keeps waiting for our last flight, which we drop).
    const int sent_at_failure = tone.sent();
    while (tone.sent() < sent_at_failure + 100) std::this_thread::sleep_for(20ms);
    tone.stop();
    EXPECT_THAT(events_.drain(), ElementsAre("Closed(peer_failed)"));
    EXPECT_EQ(pipes_.playback->drain([](const RtpPacket&) {}), 0u) << "no media from an untrusted remote";
    json stats = remote_->command({{"cmd", "stats"}});
    EXPECT_EQ(stats["packetsReceived"], 0) << stats.dump();
    // The remote reached us (ICE is up); only its certificate is refused.
    EXPECT_TRUE(remote_->saw_event(
        [](const json& e) { return e["event"] == "ice" && e["state"] == "connected"; }))
        << ::testing::PrintToString(remote_->events());
    EXPECT_FALSE(remote_->saw_event(
        [](const json& e) { return e["event"] == "state" && e["state"] == "connected"; }));
    EXPECT_FALSE(remote_->saw_event([](const json& e) { return e["event"] == "dc_open"; }));
}

// What goes on the wire, as pion receives it: only the header extensions the answer
// accepted, with transport-wide sequence numbers counting up by one, and the MID the offer
// gave the audio. With no extension at all the audio still arrives: pion routes it by the
// SSRC the offer declares.
class WireTest : public InteropTest {};
INSTANTIATE_TEST_SUITE_P(Stacks, WireTest, ::testing::Values(pion()),
                         stack_name);

TEST_P(WireTest, OnlyTheAcceptedHeaderExtensionsGoOnTheWire) {
    const std::string mid_uri = "urn:ietf:params:rtp-hdrext:sdes:mid";
    const std::string twcc_uri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    const std::vector<std::vector<std::string>> cases = {{"mid", "twcc"}, {"mid"}, {"twcc"}, {}};
    for (const auto& accepted : cases) {
        SCOPED_TRACE(::testing::PrintToString(accepted));
        // A fresh peer for each answer (the fixture's first one serves the first case).
        if (!peer_) {
            auto peer = create_peer(pipes_, events_.sender());
            ASSERT_TRUE(peer.ok()) << peer.error();
            peer_ = std::move(peer).value();
        }
        remote_->clear_events();
        connect({{"extensions", accepted}});
        ToneSender tone(*peer_);
        ASSERT_TRUE(remote_->wait_event([](const json& e) { return e["event"] == "track"; }, 10s));
        while (tone.sent() < 50) std::this_thread::sleep_for(20ms);
        tone.stop();
        // The last packets may still be on their way.
        json stats;
        for (int tries = 0; tries < 50; ++tries) {
            stats = remote_->command({{"cmd", "stats"}});
            if (stats.value("packetsReceived", 0) >= tone.sent() * 9 / 10) break;
            std::this_thread::sleep_for(20ms);
        }
        const int packets = stats.value("packetsReceived", 0);
        EXPECT_GE(packets, tone.sent() * 9 / 10) << stats.dump();
        // "a=ssrc:<ssrc> cname:<cname>"
        const std::string declared = sdp_value(offer_, "a=ssrc:");
        EXPECT_EQ(std::to_string(stats["ssrc"].get<std::uint64_t>()), declared.substr(0, declared.find(' ')))
            << stats.dump();

        std::set<std::string> expected_on_wire;
        for (const std::string& name : accepted) expected_on_wire.insert(name == "mid" ? mid_uri : twcc_uri);
        std::set<std::string> on_wire;
        for (const auto& [uri, count] : stats["extensions"].items()) {
            on_wire.insert(uri);
            EXPECT_EQ(count.get<int>(), packets) << uri << " must be on every packet";
        }
        EXPECT_EQ(on_wire, expected_on_wire) << stats.dump();
        if (expected_on_wire.contains(mid_uri)) {
            EXPECT_THAT(stats["mid_values"], ElementsAre(sdp_value(offer_, "a=mid:", "m=audio")));
        }
        if (expected_on_wire.contains(twcc_uri)) {
            EXPECT_EQ(stats["twcc_packets"], packets);
            EXPECT_EQ(stats["twcc_gaps"], 0) << "transport-wide sequence numbers count up by one";
        }
        EXPECT_FALSE(remote_->saw_event([](const json& e) { return e["event"] == "unhandled_rtp"; }));

        peer_->close();
        peer_.reset();
    }
}

// The remote's packets reach the speaker's playback queue in the order the network delivers
// them, none dropped for coming late: pion sends every 5th packet after the one that follows
// it, and each must still be queued, right after that one.
class ReorderTest : public InteropTest {};
INSTANTIATE_TEST_SUITE_P(Stacks, ReorderTest, ::testing::Values(pion()), stack_name);

TEST_P(ReorderTest, LatePacketsReachThePlaybackQueueInArrivalOrder) {
    connect({{"reorder_every", 5}});
    std::vector<std::uint16_t> arrived;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (arrived.size() < 150 && std::chrono::steady_clock::now() < deadline) {
        if (pipes_.playback->drain([&](const RtpPacket& p) { arrived.push_back(p.seq); }) == 0) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_GE(arrived.size(), 150u);
    // Past the stream's first packets, which the RTP session may hold back while it gets to
    // know the sender: sequence numbers relative to the first one checked.
    const std::vector<std::uint16_t> checked(arrived.begin() + 20, arrived.end());
    std::vector<int> offsets;
    for (std::uint16_t seq : checked) offsets.push_back(static_cast<std::int16_t>(seq - checked.front()));
    int late = 0;
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) {
            ++late;
            EXPECT_EQ(offsets[i], offsets[i - 1] - 1) << "a late packet comes right after the one that overtook it";
        }
    }
    EXPECT_GE(late, 20) << ::testing::PrintToString(offsets);
    // Every packet from the first to the last is there, once.
    std::vector<int> sorted = offsets;
    std::ranges::sort(sorted);
    const int low = sorted.front();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        ASSERT_EQ(sorted[i], low + static_cast<int>(i)) << "lost or doubled: " << ::testing::PrintToString(offsets);
    }
}

// pion drops every 20th of our packets before its receiver reports count them: the reports
// that reach us say 5 %.
TEST_P(WireTest, ItsReportsOfLossAreOurs) {
    connect({{"drop_every", 20}});
    ToneSender tone(*peer_);
    ASSERT_TRUE(events_.wait_for_loss_reports(4, 20s)) << ::testing::PrintToString(events_.loss_reports());
    tone.stop();
    // A report covers about 50 packets, 2 or 3 of them dropped (the first may cover fewer, a
    // late one more or fewer).
    const std::vector<double> reports = events_.loss_reports();
    const std::vector<double> later(reports.begin() + 1, reports.end());
    EXPECT_THAT(later, ::testing::Each(::testing::AllOf(::testing::Gt(0.0), ::testing::Lt(0.15))))
        << ::testing::PrintToString(reports);
    double sum = 0.0;
    for (double fraction : later) sum += fraction;
    EXPECT_NEAR(sum / static_cast<double>(later.size()), 0.05, 0.015) << ::testing::PrintToString(reports);
}

// The helper binary with each stack, on a private sound server of each suite's own.
class HelperInCallTest : public ::testing::TestWithParam<RemoteStack> {
protected:
    static void SetUpTestSuite() { pulse_ = new PulseServer(); }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }

    static PulseServer* pulse_;
};
PulseServer* HelperInCallTest::pulse_ = nullptr;

// The helper itself in a call with each stack: "stop" ends the call with a goodbye the remote
// sees at once.
class HelperGoodbyeTest : public HelperInCallTest {};

INSTANTIATE_TEST_SUITE_P(Stacks, HelperGoodbyeTest, ::testing::Values(chromium(), pion()), stack_name);

TEST_P(HelperGoodbyeTest, StopIsSeenByTheRemoteAtOnce) {
    ASSERT_TRUE(pulse_->started()) << pulse_->error();
    RemotePeer& remote = Remotes::of(GetParam());
    remote.clear_events();
    HelperProcess helper(pulse_->env());
    const Status up = helper.connect(remote, {{"tone_hz", REMOTE_TONE_HZ}});
    ASSERT_TRUE(up) << up.error();
    ASSERT_TRUE(remote.wait_event([](const json& e) { return e["event"] == "dc_open"; }, 20s));

    const auto stopped = std::chrono::steady_clock::now();
    helper.send({{"type", "stop"}});
    expect_goodbye(remote, GetParam());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    std::printf("[ figure   ] %s saw the helper's goodbye %lld ms after \"stop\"\n", GetParam().name.c_str(),
                static_cast<long long>(took.count()));
    RecordProperty("remote_saw_stop_ms", static_cast<int>(took.count()));

    const Status exited = helper.expect_exit("stop");
    EXPECT_TRUE(exited) << exited.error();
    if (HasFailure()) std::printf("the helper's diagnostics:\n%s", helper.stderr_text().c_str());
}

// The helper in a call with each stack, its microphone speaking (a speech-like signal played
// into the private sound server's microphone; the remote stays silent, so the echo gate stays
// open). With the answer's useinbandfec=1 most packets carry FEC, and where pion drops every
// 10th packet before its own reports count it, as a link that loses 10 % would, it rebuilds
// most of them from that FEC. Without useinbandfec no packet carries any.
class HelperUplinkTest : public HelperInCallTest {};

INSTANTIATE_TEST_SUITE_P(Stacks, HelperUplinkTest, ::testing::Values(chromium(), pion()), stack_name);

TEST_P(HelperUplinkTest, InBandFecGoesWithTheAnswerAndRebuildsWhatIsLost) {
    ASSERT_TRUE(pulse_->started()) << pulse_->error();
    const bool drops = GetParam().name == pion().name;
    struct Case {
        const char* name;
        json answer;  // options of the remote's answer
        bool fec;
    };
    const json loss = drops ? json{{"drop_every", 10}} : json::object();
    json without_fec = loss;
    without_fec["fmtp"] = "minptime=10";
    const Case cases[] = {{"useinbandfec=1", loss, true}, {"no useinbandfec", without_fec, false}};
    RemotePeer& remote = Remotes::of(GetParam());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remote.clear_events();
        MicrophoneSpeech speech(*pulse_);
        ASSERT_EQ(speech.error(), "");
        HelperProcess helper(pulse_->env());
        Result<std::string> offer = helper.offer();
        ASSERT_TRUE(offer) << offer.error();
        json options = c.answer;
        options["gain"] = 0;
        Result<std::string> answer = remote.answer(*offer, options);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->find("useinbandfec=1") != std::string::npos, c.fec);
        const Status ready = helper.apply_answer(*answer);
        ASSERT_TRUE(ready) << ready.error();

        // Six seconds of audio at least.
        json stats;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            stats = remote.command({{"cmd", "stats"}});
            if (stats.value("packetsReceived", 0) >= 300) break;
            std::this_thread::sleep_for(200ms);
        }
        const Status stopped = helper.stop();
        EXPECT_TRUE(stopped) << stopped.error();

        const int packets = stats.value("packetsReceived", 0);
        ASSERT_GE(packets, 300) << stats.dump();
        if (!drops) {
            // Chromium counts the packets that carry in-band FEC, used or not.
            const int fec_packets = stats.value("fecPacketsReceived", 0);
            if (c.fec) {
                EXPECT_GE(fec_packets, packets / 2) << stats.dump();
            } else {
                EXPECT_EQ(fec_packets, 0) << stats.dump();
            }
            std::printf("[ figure   ] %s: %d packets, %d carry FEC\n", c.name, packets, fec_packets);
        } else {
            const int lost = stats.value("lost_packets", 0), dropped = stats.value("dropped", 0);
            EXPECT_GE(dropped, packets / 10) << stats.dump();
            // Nothing else is lost here; a packet dropped just now shows as lost with the next.
            EXPECT_TRUE(lost == dropped || lost == dropped - 1) << stats.dump();
            const int fec_packets = stats.value("lbrr_packets", 0), recovered = stats.value("fec_recovered", 0);
            if (c.fec) {
                EXPECT_GE(fec_packets, packets / 2) << stats.dump();
                EXPECT_GE(recovered, lost / 2) << stats.dump();
            } else {
                EXPECT_EQ(fec_packets, 0) << stats.dump();
                EXPECT_EQ(recovered, 0) << stats.dump();
            }
            std::printf("[ figure   ] %s: %d packets, %d carry FEC; %d lost, %d rebuilt from FEC\n", c.name,
                        packets, fec_packets, lost, recovered);
        }
        if (HasFailure()) std::printf("the helper's diagnostics:\n%s", helper.stderr_text().c_str());
    }
}

}  // namespace
}  // namespace varnel::testing
