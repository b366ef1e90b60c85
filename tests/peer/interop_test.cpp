// The peer against a real browser: headless Chromium (tests/remote) answers our offer,
// sends a tone and data-channel messages, and reports what it receives from us. Runs inside
// a network namespace of its own (scripts/in-netns.sh), so no packet leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "peer/peer.hpp"
#include "peer_fixture.hpp"
#include "remote_peer.hpp"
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

class InteropTest : public PeerFixture {
protected:
    static void SetUpTestSuite() { remote_ = new RemotePeer(); }
    static void TearDownTestSuite() {
        delete remote_;
        remote_ = nullptr;
    }

    void SetUp() override {
        remote_->clear_events();
        PeerFixture::SetUp();
    }

    // Offer to Chromium, apply its answer; returns the answer SDP.
    std::string negotiate(json answer_options = json::object()) {
        Result<std::string> offer = peer_->create_offer();
        EXPECT_TRUE(offer.ok()) << offer.error();
        if (!offer) return {};
        answer_options["cmd"] = "answer";
        answer_options["sdp"] = offer.value();
        if (!answer_options.contains("tone_hz")) answer_options["tone_hz"] = REMOTE_TONE_HZ;
        json reply = remote_->command(answer_options);
        EXPECT_EQ(reply["event"], "answer") << reply.dump() << remote_->stderr_text();
        if (reply["event"] != "answer") return {};
        std::string answer = reply["sdp"];
        Status applied = peer_->apply_answer(answer);
        EXPECT_TRUE(applied.ok()) << applied.error();
        return answer;
    }

    void connect() {
        negotiate();
        ASSERT_TRUE(events_.wait_for("Connected", 20s)) << ::testing::PrintToString(events_.drain());
        ASSERT_TRUE(events_.wait_for("DcOpen", 20s)) << ::testing::PrintToString(events_.drain());
        ASSERT_TRUE(remote_->wait_event(
            [](const json& e) { return e["event"] == "dc_open"; }, 20s));
    }

    std::size_t playback_size() {
        return pipes_.playback->with_lock([](SampleRing& r) { return r.size(); }).value_or(0);
    }

    static RemotePeer* remote_;
};

RemotePeer* InteropTest::remote_ = nullptr;

TEST_F(InteropTest, CarriesAudioBothWays) {
    // Packets before the connection are accepted and dropped, not queued for later.
    Result<Encoder> encoder = Encoder::create();
    ASSERT_TRUE(encoder.ok());
    for (int i = 0; i < 50; ++i) {
        auto packet = encoder->encode(std::vector<std::int16_t>(FRAME_SAMPLES));
        ASSERT_TRUE(peer_->send_opus(std::move(packet).value()).ok());
    }
    connect();
    ToneSender tone(*peer_);

    // Chromium's audio reaches the playback ring decoded, with its level published.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    float level = 0.0f;
    while (playback_size() < 24000 && std::chrono::steady_clock::now() < deadline) {
        level = std::max(level, pipes_.out_level->get());
        std::this_thread::sleep_for(5ms);
    }
    level = std::max(level, pipes_.out_level->get());
    auto heard = pipes_.playback->with_lock([](SampleRing& r) { return r.pop_up_to(48000); });
    ASSERT_TRUE(heard.has_value());
    ASSERT_GE(heard->size(), 24000u);
    EXPECT_GT(level, 0.05f);  // the tone's amplitude is 0.3 of full scale: RMS about 0.21
    // Skip the first 100 ms (decoder start-up) before measuring the pitch.
    std::vector<std::int16_t> steady(heard->begin() + 4800, heard->end());
    EXPECT_NEAR(analyse_tone(steady, 0.01).frequency, REMOTE_TONE_HZ, 15.0);

    // What we send is counted and heard by Chromium at 440 Hz.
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
    EXPECT_GT(stats["totalAudioEnergy"].get<double>(), 0.0);
    EXPECT_FALSE(remote_->saw_event([](const json& e) { return e["event"] == "dc_message"; }))
        << "the events channel must never be written";
}

TEST_F(InteropTest, ErrorMessagesOnTheEventsChannelBecomeDcErrors) {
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

TEST_F(InteropTest, RemoteCloseEndsTheConnectionAsClosed) {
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

TEST_F(InteropTest, OurCloseReachesTheRemoteAtOnceAndSendsNoEvent) {
    connect();
    const auto start = std::chrono::steady_clock::now();
    peer_->close();
    // Without the data channel's own close the remote would notice only seconds later.
    EXPECT_TRUE(remote_->wait_event([](const json& e) { return e["event"] == "dc_close"; }, 3s));
    RecordProperty("remote_saw_close_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    EXPECT_THAT(events_.drain(), ElementsAre("Connected", "DcOpen"));
    EXPECT_THAT(stderr_.lines(), ::testing::Contains("varnel-live: peer connection state closed"));
}

TEST_F(InteropTest, KeepsGoingWhenNobodyReadsItsEvents) {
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

TEST_F(InteropTest, RemoteVanishingSilentlyDisconnectsThenFails) {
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

TEST_F(InteropTest, TamperedFingerprintNeverConnects) {
    negotiate({{"tamper_fingerprint", true}});
    ToneSender tone(*peer_);
    ASSERT_TRUE(events_.wait_for("Closed(peer_failed)", 20s))
        << ::testing::PrintToString(events_.drain());
    // Keep sending for a while: none of it may reach Chromium, and its handshake with us
    // never completes (it keeps waiting for our last flight, which we drop).
    const int sent_at_failure = tone.sent();
    while (tone.sent() < sent_at_failure + 100) std::this_thread::sleep_for(20ms);
    tone.stop();
    EXPECT_THAT(events_.drain(), ElementsAre("Closed(peer_failed)"));
    EXPECT_EQ(playback_size(), 0u);
    EXPECT_EQ(pipes_.out_level->stamp_ms(), 0u);
    json stats = remote_->command({{"cmd", "stats"}});
    EXPECT_EQ(stats["packetsReceived"], 0) << stats.dump();
    EXPECT_TRUE(remote_->saw_event(
        [](const json& e) { return e["event"] == "state" && e["state"] == "connecting"; }));
    EXPECT_FALSE(remote_->saw_event(
        [](const json& e) { return e["event"] == "state" && e["state"] == "connected"; }));
    EXPECT_FALSE(remote_->saw_event([](const json& e) { return e["event"] == "dc_open"; }));
}

}  // namespace
}  // namespace varnel::testing
