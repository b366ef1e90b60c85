// Whole sessions with the real binary, a private PulseAudio server (sine microphone, null
// speaker recorded from its monitor) and headless Chromium as the remote voice service.
// The binary runs inside a network namespace the test command creates (scripts/in-netns.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_support.hpp"

namespace varnel::testing {
namespace {

constexpr std::size_t MAX_LINE_BYTES_FOR_TEST = 65536;
// Round-robin real-time priority for the sound server and the test's freezing thread, as a
// desktop gives a sound server's audio threads. On a loaded test machine the private server's
// main thread, which hands the microphone's audio to its clients, otherwise waits hundreds of
// milliseconds for a core now and then, and the burst that follows is a stall of the server,
// not of the helper under test. Where it is not permitted the test runs as it is.
constexpr int STEADY_PRIORITY = 5;
// The test peer answers with a 660 Hz voice, silent until a test turns it up.
const json SILENT_VOICE = {{"tone_hz", 660}, {"gain", 0.0}};

class SessionEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pulse_ = new PulseServer(TONE_MICROPHONE); }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pulse_->started()) << pulse_->error(); }

    // "offer, answer, ready" with the test peer's silent voice.
    static void connect(HelperProcess& helper, RemotePeer& remote) {
        const Status up = helper.connect(remote, SILENT_VOICE);
        ASSERT_TRUE(up) << up.error();
    }

    // Records what the helper plays on the speaker, `duration` of it.
    std::vector<std::int16_t> record_speaker(std::chrono::milliseconds duration) {
        TimedRecorder recorder("speaker.monitor", pulse_->env());
        EXPECT_TRUE(recorder.started());
        EXPECT_TRUE(recorder.wait_for_samples(static_cast<std::size_t>(duration.count()) * 48, 60s))
            << "the recording stalled";
        recorder.stop();
        return recorder.samples();
    }

    static long packets_received(RemotePeer& remote) {
        return remote.command({{"cmd", "stats"}}).value("packetsReceived", 0L);
    }
    static void report_time(const char* what, std::chrono::steady_clock::time_point since) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        std::printf("[ figure   ] %s: %lld ms\n", what, static_cast<long long>(ms.count()));
        ::testing::Test::RecordProperty(what, std::to_string(ms.count()));
    }

    // "closed" with this reason as the last event, exit status 0, and standard error as it
    // should be.
    static void expect_clean_exit(HelperProcess& helper, const std::string& reason) {
        const Status exited = helper.expect_exit(reason);
        EXPECT_TRUE(exited) << exited.error();
        const Status diagnostics = helper.check_diagnostics();
        EXPECT_TRUE(diagnostics) << diagnostics.error();
    }

    static PulseServer* pulse_;
};

PulseServer* SessionEndToEnd::pulse_ = nullptr;

TEST_F(SessionEndToEnd, TwoWayCallWithMutePhaseAndServiceErrors) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));

    // The service hears our 440 Hz microphone.
    auto heard = remote.command({{"cmd", "analyse"}, {"ms", 1500}});
    ASSERT_EQ(heard["event"], "analysis") << heard.dump();
    EXPECT_GT(heard["rms"].get<double>(), 0.01) << heard.dump();
    EXPECT_NEAR(heard["freq_hz"].get<double>(), 440.0, 15.0) << heard.dump();

    // The service speaks: its 660 Hz voice plays on our speaker and the phase turns.
    remote.command({{"cmd", "gain"}, {"value", 0.3}});
    auto speaking = helper.expect("phase", 10s);
    ASSERT_TRUE(speaking) << speaking.error();
    ASSERT_EQ((*speaking)["phase"], "speaking");
    auto recorded = record_speaker(1500ms);
    if (const char* keep = std::getenv("VARNEL_E2E_KEEP_RECORDING")) {
        std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(recorded.data()),
                                                   static_cast<std::streamsize>(recorded.size() * 2));
    }
    auto played = analyse_tone(recorded, 0.01);
    EXPECT_GT(played.level, 0.02);
    EXPECT_NEAR(played.frequency, 660.0, 20.0);
    remote.command({{"cmd", "gain"}, {"value", 0.0}});
    auto listening = helper.expect("phase", 10s);
    ASSERT_TRUE(listening) << listening.error();
    ASSERT_EQ((*listening)["phase"], "listening");

    // Muted: the service hears silence.
    helper.send({{"type", "mute"}, {"on", true}});
    remote.command({{"cmd", "analyse"}, {"ms", 300}});  // let the muted frames arrive
    auto muted = remote.command({{"cmd", "analyse"}, {"ms", 1000}});
    EXPECT_LT(muted["rms"].get<double>(), 0.002) << muted.dump();
    helper.send({{"type", "mute"}, {"on", false}});

    // The service's error messages on its events channel reach the parent.
    remote.command({{"cmd", "send"}, {"text", R"({"type":"response.done"})"}});
    remote.command({{"cmd", "send"}, {"text", R"({"type":"error","error":{"message":"rate limited"}})"}});
    auto dc_error = helper.expect("dc_error", 10s);
    ASSERT_TRUE(dc_error) << dc_error.error();
    EXPECT_EQ((*dc_error)["message"], "rate limited");

    // Levels flow every 100 ms.
    auto levels = helper.expect("levels", 5s);
    ASSERT_TRUE(levels) << levels.error();

    helper.send({{"type", "stop"}});
    expect_clean_exit(helper, "stop");
}

TEST_F(SessionEndToEnd, EndOfInputEndsCall) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    helper.close_stdin();
    expect_clean_exit(helper, "stdin_eof");
}

TEST_F(SessionEndToEnd, RemoteHangingUpEndsCall) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    const auto hung_up = std::chrono::steady_clock::now();
    remote.command({{"cmd", "close"}});
    expect_clean_exit(helper, "peer_closed");
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, 15s);
    report_time("remote hang-up to exit", hung_up);
}

TEST_F(SessionEndToEnd, GarbageAnswerIsRejected) {
    HelperProcess helper(pulse_->env());
    auto offer = helper.offer();
    ASSERT_TRUE(offer) << offer.error();
    helper.send({{"type", "answer"}, {"sdp", "this is not sdp"}});
    auto error = helper.expect("error", 10s);
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ((*error)["message"].get<std::string>().rfind("answer rejected: ", 0), 0u) << error->dump();
    expect_clean_exit(helper, "answer_rejected");
}

TEST_F(SessionEndToEnd, NoSoundServerIsAnAudioError) {
    auto env = pulse_->env();
    env["PULSE_SERVER"] = "unix:" + (pulse_->dir() / "no-such-socket").string();
    HelperProcess helper(env);
    helper.send({{"type", "offer"}});
    auto error = helper.expect("error", 30s);
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ((*error)["message"], "audio: no default input device (microphone)");
    expect_clean_exit(helper, "audio_error");
}

// ---- Faults --------------------------------------------------------------------------------

// The helper frozen for 100 ms, ten times (SIGSTOP, then SIGCONT): the sound server keeps the
// microphone's audio meanwhile and hands it over afterwards. Every frame reaches the service,
// late but whole: nothing shed, nothing lost on the way, no "dropped".
TEST_F(SessionEndToEnd, AStarvedHelperShedsNothing) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    // Only the helper may be late here: the sound server and the freezing thread keep time.
    const bool steady_server = make_process_round_robin(pulse_->pid(), STEADY_PRIORITY);
    const pid_t helper_pid = helper.pid();
    std::jthread freezer;  // a thread of its own, so that its scheduling class ends with it
    remote.command({{"cmd", "analyse"}, {"ms", 500}});  // settled
    const json before = remote.command({{"cmd", "stats"}});
    const auto from = std::chrono::steady_clock::now();
    std::vector<double> frozen_ms;  // the freezer's until it is joined
    std::atomic<bool> freezing{true};
    freezer = std::jthread([&] {
        const bool steady_freezer = make_process_round_robin(0, STEADY_PRIORITY);
        for (int i = 0; i < 10; ++i) {
            // Stimulus timing, not synchronisation: the freeze and the stretch between freezes.
            const auto stopped = std::chrono::steady_clock::now();
            ::kill(helper_pid, SIGSTOP);
            std::this_thread::sleep_until(stopped + 100ms);
            ::kill(helper_pid, SIGCONT);
            frozen_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count());
            std::this_thread::sleep_until(stopped + 500ms);
        }
        if (!steady_freezer || !steady_server) std::printf("[ note     ] no real-time scheduling: timing as the machine allows\n");
        freezing = false;
    });
    // Meanwhile the helper's events are read, as a parent would.
    while (freezing) helper.pump_for(100ms);
    freezer.join();
    remote.command({{"cmd", "analyse"}, {"ms", 500}});  // the last burst has arrived
    const json after = remote.command({{"cmd", "stats"}});
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();

    const long received = after.value("packetsReceived", 0L) - before.value("packetsReceived", 0L);
    const long lost = after.value("packetsLost", 0L) - before.value("packetsLost", 0L);
    std::printf("[ figure   ] starved: frozen %.0f..%.0f ms, %ld packets in %.0f ms, %ld lost\n",
                *std::min_element(frozen_ms.begin(), frozen_ms.end()),
                *std::max_element(frozen_ms.begin(), frozen_ms.end()), received, elapsed_ms, lost);
    EXPECT_EQ(lost, 0) << after.dump();
    // One packet per 20 ms of microphone; the stats bracket the run only to within a packet
    // or two at each end.
    EXPECT_GE(static_cast<double>(received), elapsed_ms / 20.0 - 4.0) << before.dump() << after.dump();
    helper.send({{"type", "stop"}});
    expect_clean_exit(helper, "stop");
    for (const auto& event : helper.events()) EXPECT_NE(event["type"], "dropped") << event.dump();
}

// A sound server that accepts the connection and never answers (stopped with SIGSTOP): the
// start gives up after 5 s with an audio error, and the process ends normally.
TEST_F(SessionEndToEnd, ASoundServerThatNeverAnswersFailsTheStart) {
    PulseServer own(TONE_MICROPHONE);
    ASSERT_TRUE(own.started()) << own.error();
    const pid_t server = own.pid();
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    HelperProcess helper(own.env());
    const auto asked = std::chrono::steady_clock::now();
    helper.send({{"type", "offer"}});
    auto error = helper.expect("error", 30s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ((*error)["message"], "audio: devices did not start within 5 s");
    EXPECT_GE(waited, 5s);
    expect_clean_exit(helper, "audio_error");
    ::kill(server, SIGCONT);
}

TEST_F(SessionEndToEnd, RemoteVanishingWithoutAWordEndsWithPeerFailed) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    const auto vanished = std::chrono::steady_clock::now();
    remote.kill_now();
    auto closed = helper.expect("closed", 60s);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ((*closed)["reason"], "peer_failed");
    report_time("remote vanished to closed", vanished);
    EXPECT_EQ(helper.wait(30s), 0);
}

TEST_F(SessionEndToEnd, ParentClosingStdoutDuringCall) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    helper.close_stdout();
    const long before = packets_received(remote);
    remote.command({{"cmd", "analyse"}, {"ms", 2000}});
    EXPECT_GE(packets_received(remote) - before, 90) << "the 20 ms path keeps its pace";
    helper.send({{"type", "stop"}});
    EXPECT_EQ(helper.wait(30s), 0);
}

// 10 000 malformed lines and a run of over-long lines while the parent is not reading:
// one "error" each, the audio keeps its pace, memory stays bounded.
TEST_F(SessionEndToEnd, FloodOfBadLinesWhileParentIsNotReading) {
    // The audio's pace and the memory bound are what this test is about: under a sanitizer
    // neither means anything (its allocator keeps freed memory; the helper runs slower than
    // real time).
    if (!real_time()) GTEST_SKIP() << NOT_REAL_TIME;
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    const auto rss_before = helper.status_kb("VmRSS");
    ASSERT_TRUE(rss_before) << "no /proc/<pid>/status";
    // Drops counted while the session started (the microphone runs before the offer is
    // ready) are not the flood's.
    helper.pump_for(500ms);
    const std::size_t events_before_flood = helper.event_count();
    const long packets_before = packets_received(remote);
    const auto flood_start = std::chrono::steady_clock::now();
    std::string flood;
    for (int i = 0; i < 10000; ++i) flood += "{\"type\":\"offer\"" + std::to_string(i) + "\n";
    const std::string too_long(MAX_LINE_BYTES_FOR_TEST + 1, 'x');
    for (int i = 0; i < 20; ++i) flood += too_long + "\n";
    ASSERT_TRUE(helper.send_raw(flood));
    // Nothing is read for two seconds: the stdout pipe is full long before that.
    remote.command({{"cmd", "analyse"}, {"ms", 2000}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    const long packets = packets_received(remote) - packets_before;
    EXPECT_GE(static_cast<double>(packets), 45.0 * seconds) << packets << " packets in " << seconds << " s";

    int parse_errors = 0, too_long_errors = 0;
    auto last = helper.expect_where(
        [&](const json& j) {
            if (j["type"] == "error") {
                const auto message = j.value("message", "");
                if (message == "stdin line exceeds 65536 bytes; ignored") ++too_long_errors;
                else if (message.rfind("invalid command: ", 0) == 0) ++parse_errors;
            }
            return too_long_errors == 20;
        },
        "the error of the 20th over-long line", 60s);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(parse_errors, 10000);
    const auto peak = helper.status_kb("VmHWM");
    ASSERT_TRUE(peak) << "no /proc/<pid>/status";
    EXPECT_LT(*peak - *rss_before, 64 * 1024) << "memory grew by more than 64 MB";
    const auto& events = helper.events();
    for (std::size_t i = events_before_flood; i < events.size(); ++i)
        EXPECT_NE(events[i]["type"], "dropped") << "the flood held up the audio path: " << events[i].dump();
    helper.send({{"type", "stop"}});
    expect_clean_exit(helper, "stop");
}

// Run inside a namespace without a usable interface (scripts/in-netns.sh --no-link).
TEST_F(SessionEndToEnd, NoUsableNetworkIsAnOfferError) {
    HelperProcess helper(pulse_->env());
    const auto asked = std::chrono::steady_clock::now();
    helper.send({{"type", "offer"}});
    auto error = helper.expect("error", 30s);
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ((*error)["message"], "offer: ICE gathering timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 9500ms);
    expect_clean_exit(helper, "offer_error");
}

}  // namespace
}  // namespace varnel::testing
