// The speaker path end to end: the real binary in a call with headless Chromium as the remote
// voice service, its speaker recorded from a private PulseAudio server. A continuous remote
// tone plays without holes; after the whole helper is frozen for 200 ms its delay comes back;
// a remote that stops sending (its track still open) lets "phase" and the echo gate go back.
// Runs inside a network namespace the test command creates (scripts/in-netns.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "e2e_support.hpp"
#include "speaker_analysis.hpp"

namespace varnel::testing {
namespace {

constexpr double BURST_PERIOD_MS = 500.0;
constexpr int RAISED_NICE = -10;
// Below the helper's audio threads (3) and the sound server's (5).
constexpr int TEST_PEER_REALTIME_PRIORITY = 1;

// Every process from `root` down, each of its threads moved to round-robin real-time
// scheduling where the system permits it; threads that run real-time already (Chromium's
// audio threads) keep their own priority. Threads they start later inherit it.
void make_process_tree_realtime(pid_t root) {
    std::vector<pid_t> tree = process_descendants(root);
    tree.insert(tree.begin(), root);
    for (pid_t pid : tree) (void)make_process_round_robin(pid, TEST_PEER_REALTIME_PRIORITY, /*keep_realtime=*/true);
}

void report_figure(const std::string& what, double value) {
    std::printf("[ figure   ] %s: %.3f\n", what.c_str(), value);
    ::testing::Test::RecordProperty(what, std::to_string(value));
}

class SpeakerEndToEnd : public ::testing::Test {
protected:
    // What is measured here is the helper's own doing: the delay it holds, the holes it
    // leaves. The machine's other load would move both on its own (late packets grow the
    // delay target, a starved recorder drops samples), so the suite and everything it starts
    // (sound server, recorder, test peer, helper) run at a raised priority where the system
    // allows it. The freeze is then the only disturbance; the busy-machine figures belong to
    // the benchmark. The test peer's audio clock and sending are what the figures are measured
    // against, and at normal priority a busy machine still held them off: its sending paused
    // for 50-320 ms now and then and its packets then kept a lasting lag behind their
    // timestamps, which moved the bursts in the recording by that much whatever the helper
    // did. So once it is up, the test peer runs real-time where permitted (round-robin,
    // below the helper's audio threads and the sound server).
    static void SetUpTestSuite() {
        (void)::setpriority(PRIO_PROCESS, 0, RAISED_NICE);
        pulse_ = new PulseServer(TONE_MICROPHONE);
    }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pulse_->started()) << pulse_->error(); }

    // "offer, answer, ready" with the test peer's voice as `answer_options` set it; from then
    // on the test peer runs real-time.
    static void connect(HelperProcess& helper, RemotePeer& remote, const json& answer_options) {
        const Status up = helper.connect(remote, answer_options);
        ASSERT_TRUE(up) << up.error();
        make_process_tree_realtime(remote.pid());
    }
    static void expect_phase(HelperProcess& helper, const std::string& phase, std::chrono::milliseconds timeout) {
        const auto event = helper.expect_matching({{"type", "phase"}, {"phase", phase}}, timeout);
        ASSERT_TRUE(event) << event.error();
    }
    static std::vector<std::int16_t> record(TimedRecorder& recorder, std::size_t samples) {
        EXPECT_TRUE(recorder.wait_for_samples(samples, 60s)) << "the recording stalled";
        recorder.stop();
        return recorder.samples();
    }
    static void stop(HelperProcess& helper) {
        const Status stopped = helper.stop();
        ASSERT_TRUE(stopped) << stopped.error();
    }
    static long packets_sent(RemotePeer& remote) { return remote.command({{"cmd", "stats"}}).value("packetsSent", 0L); }

    static PulseServer* pulse_;
};

PulseServer* SpeakerEndToEnd::pulse_ = nullptr;

// A continuous tone from the remote comes out of the speaker without a silent 10 ms block.
// On an idle machine there is none at all; a heavily loaded one can still starve the sound
// server or the recorder now and then, so the check allows a few in a thousand.
TEST_F(SpeakerEndToEnd, AContinuousRemoteToneHasNoHoles) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote, {{"tone_hz", 660}, {"gain", 0.3}}));
    ASSERT_NO_FATAL_FAILURE(expect_phase(helper, "speaking", 10s));

    TimedRecorder recorder("speaker.monitor", pulse_->env());
    const auto heard = record(recorder, 5 * 48000);
    const auto gaps = silent_blocks(heard);
    report_figure("silent 10 ms blocks (share)", gaps.share());
    ASSERT_GE(gaps.blocks, 450u) << "the tone did not play throughout";
    if (real_time()) {
        EXPECT_LE(gaps.share(), 0.005) << gaps.silent.size() << " of " << gaps.blocks << " blocks silent";
    }
    EXPECT_NEAR(analyse_tone(heard).frequency, 660.0, 15.0);

    ASSERT_NO_FATAL_FAILURE(stop(helper));
    EXPECT_NE(helper.stderr_text().find("varnel-live: speaker latency: asked for "), std::string::npos)
        << helper.stderr_text();
    if (!real_time()) GTEST_SKIP() << NOT_REAL_TIME << ": no holes";
}

// The remote plays 100 ms bursts every 500 ms on its audio clock; each burst's onset in the
// recording, against that grid, moves exactly as the remote-to-speaker delay moves. The
// helper is stopped for 200 ms (SIGSTOP, SIGCONT): from 3 s later the delay is back within
// 20 ms of what it was before.
TEST_F(SpeakerEndToEnd, DelayRecoversAfterTheHelperIsFrozen) {
    RemotePeer remote;
    HelperProcess helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote, {{"tone_hz", 1000}, {"gain", 0.5}}));
    ASSERT_EQ(remote.command({{"cmd", "bursts"}, {"period_ms", BURST_PERIOD_MS}, {"burst_ms", 100}})["event"], "bursts");
    ASSERT_NO_FATAL_FAILURE(expect_phase(helper, "speaking", 10s));

    TimedRecorder recorder("speaker.monitor", pulse_->env());
    ASSERT_TRUE(recorder.wait_for_samples(4 * 48000, 60s)) << "the recording stalled";
    const std::size_t frozen_at = recorder.size();
    ::kill(helper.pid(), SIGSTOP);
    std::this_thread::sleep_for(200ms);  // the freeze itself
    ::kill(helper.pid(), SIGCONT);
    const auto heard = record(recorder, frozen_at + 6 * 48000);

    // Bursts of the two seconds before the freeze, and of the two seconds from 3 s after it;
    // medians, since a burst cut by a gap shows a second, false onset.
    const auto onsets = burst_onsets_ms(heard);
    const auto offsets = grid_offsets_ms(onsets, BURST_PERIOD_MS);
    const double freeze_ms = static_cast<double>(frozen_at) / 48.0;
    const double resumed_ms = freeze_ms + 200.0;
    std::vector<double> before, after;
    double peak_after = -1e9;
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        if (onsets[i] >= freeze_ms - 2100.0 && onsets[i] < freeze_ms) before.push_back(offsets[i]);
        if (onsets[i] >= resumed_ms + 3000.0 && onsets[i] < resumed_ms + 5000.0) after.push_back(offsets[i]);
        if (onsets[i] > freeze_ms && onsets[i] < resumed_ms + 1000.0) peak_after = std::max(peak_after, offsets[i]);
    }
    ASSERT_GE(before.size(), 3u) << "bursts before the freeze";
    ASSERT_GE(after.size(), 3u) << "bursts from 3 s after it";
    const double delay_before = median(before);
    const double delay_after = median(after);
    report_figure("delay added by the freeze, at most (ms)", peak_after - delay_before);
    report_figure("delay from 3 s after the freeze, against before (ms)", delay_after - delay_before);
    if (real_time()) {
        EXPECT_NEAR(delay_after, delay_before, 20.0);
    }

    ASSERT_NO_FATAL_FAILURE(stop(helper));
    if (!real_time()) GTEST_SKIP() << NOT_REAL_TIME << ": the delay back within 20 ms";
}

// The remote stops sending while its track stays open (no RTP at all, as its stats show):
// the output level goes quiet, "phase" returns to "listening" after the gate's hold, and the
// microphone, gated while the remote spoke, reaches the remote again.
TEST_F(SpeakerEndToEnd, ARemoteThatStopsSendingLetsThePhaseAndTheGateGo) {
    PulseServer own(TONE_MICROPHONE);
    ASSERT_TRUE(own.started()) << own.error();
    // A microphone below the barge-in level (0.12 RMS), so the gate decides what is sent.
    Subprocess volume({"pactl", "set-source-volume", "mic", "50%"}, Subprocess::Options{own.env(), false});
    ASSERT_EQ(volume.wait(10s), 0);
    RemotePeer remote;
    HelperProcess helper(own.env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote, {{"tone_hz", 660}, {"gain", 0.3}}));
    ASSERT_NO_FATAL_FAILURE(expect_phase(helper, "speaking", 10s));
    remote.command({{"cmd", "analyse"}, {"ms", 300}});  // let what was sent before the gate closed arrive
    auto gated = remote.command({{"cmd", "analyse"}, {"ms", 600}});
    // The gate stays closed only while the speaker keeps up with the remote's voice.
    if (real_time()) {
        EXPECT_LT(gated["rms"].get<double>(), 0.002) << "the gate holds the microphone back: " << gated.dump();
    }

    ASSERT_EQ(remote.command({{"cmd", "sending"}, {"on", false}})["event"], "sending");
    const auto stopped = std::chrono::steady_clock::now();
    const auto listening = helper.expect_matching({{"type", "phase"}, {"phase", "listening"}}, 5s);
    ASSERT_TRUE(listening) << "phase stays speaking: " << listening.error();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    report_figure("remote stopped to \"listening\" (ms)", static_cast<double>(took.count()));
    // No RTP while stopped: the remote's sent count stands still.
    const long sent = packets_sent(remote);
    auto heard = remote.command({{"cmd", "analyse"}, {"ms", 1000}});
    EXPECT_EQ(packets_sent(remote), sent) << "the remote kept sending";
    EXPECT_GT(heard["rms"].get<double>(), 0.01) << "the gate reopened: " << heard.dump();
    EXPECT_NEAR(heard["freq_hz"].get<double>(), 440.0, 5.0) << heard.dump();
    const auto quiet = helper.expect_matching({{"type", "levels"}, {"out", 0.0}}, 5s);
    EXPECT_TRUE(quiet) << "the output level stays up: " << quiet.error();

    // Sending again turns the phase back.
    ASSERT_EQ(remote.command({{"cmd", "sending"}, {"on", true}})["event"], "sending");
    const auto speaking = helper.expect_matching({{"type", "phase"}, {"phase", "speaking"}}, 10s);
    EXPECT_TRUE(speaking) << speaking.error();
    ASSERT_NO_FATAL_FAILURE(stop(helper));
    if (!real_time()) GTEST_SKIP() << NOT_REAL_TIME << ": the gate closed while the remote speaks";
}

}  // namespace
}  // namespace varnel::testing
