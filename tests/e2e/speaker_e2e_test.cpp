// The speaker path end to end: the real binary in a call with headless Chromium as the remote
// voice service, its speaker recorded from a private PulseAudio server. A continuous remote
// tone plays without holes; after the whole helper is frozen for 200 ms its delay comes back;
// a remote that stops sending (its track still open) lets "phase" and the echo gate go back.
// Runs inside a network namespace the test command creates (scripts/in-netns.sh).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "e2e_support.hpp"
#include "speaker_analysis.hpp"
#include "speaker_recorder.hpp"

namespace varnel::testing {
namespace {

// The microphone: a 440 Hz tone at 44.1 kHz stereo, which the helper converts.
const std::vector<std::string> SERVER_OPTIONS = {"--tone-hz", "440", "--mic-rate", "44100", "--mic-channels", "2"};
constexpr double BURST_PERIOD_MS = 500.0;
constexpr int RAISED_NICE = -10;
// Below the helper's audio threads (3) and the sound server's (5).
constexpr int TEST_PEER_REALTIME_PRIORITY = 1;

// Polls cond every 10 ms until it holds or the (generous) deadline passes.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// False under a sanitizer (VARNEL_E2E_REAL_TIME=0): the helper is then too slow for its
// real-time figures to mean anything.
bool real_time() {
    const char* value = std::getenv("VARNEL_E2E_REAL_TIME");
    return value == nullptr || std::string(value) != "0";
}

// Every process from `root` down (by parent PID), each of its threads moved to round-robin
// real-time scheduling where the system permits it; threads that run real-time already
// (Chromium's audio threads) keep their own priority. Threads they start later inherit it.
void make_process_tree_realtime(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto after_name = line.rfind(')');  // the name may hold spaces and parentheses
        if (after_name == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + after_name + 1, " %c %d", &state, &parent) == 2) {
            children.emplace(parent, std::stoi(name));
        }
    }
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const pid_t tid = std::stoi(task.path().filename().string());
            if (sched_getscheduler(tid) != SCHED_OTHER) continue;
            sched_param param{};
            param.sched_priority = TEST_PEER_REALTIME_PRIORITY;
            (void)sched_setscheduler(tid, SCHED_RR, &param);
        }
        for (auto [it, end] = children.equal_range(pid); it != end; ++it) pending.push_back(it->second);
    }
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
        pulse_ = new PulseServer(SERVER_OPTIONS);
    }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pulse_->started()) << pulse_->error(); }

    // offer -> answer through the test peer until "ready" and the first "phase".
    static void connect(Helper& helper, RemotePeer& remote, json answer_options) {
        helper.send({{"type", "offer"}});
        auto offer = helper.expect("offer", 30s);
        ASSERT_TRUE(offer) << helper.process().stderr_text();
        json cmd = {{"cmd", "answer"}, {"sdp", (*offer)["sdp"]}};
        cmd.update(answer_options);
        auto answer = remote.command(cmd);
        ASSERT_EQ(answer["event"], "answer") << answer.dump() << remote.stderr_text();
        make_process_tree_realtime(remote.pid());
        helper.send({{"type", "answer"}, {"sdp", answer["sdp"]}});
        ASSERT_TRUE(helper.expect("ready", 30s)) << helper.process().stderr_text();
    }
    static bool phase_becomes(Helper& helper, const std::string& phase, std::chrono::milliseconds timeout) {
        return helper.process()
            .read_until(
                [&](const std::string& l) {
                    const auto j = json::parse(l);
                    return j["type"] == "phase" && j["phase"] == phase;
                },
                timeout)
            .has_value();
    }
    static std::vector<std::int16_t> record(SpeakerRecorder& recorder, std::size_t samples) {
        EXPECT_TRUE(wait_until([&] { return recorder.samples() >= samples; }, 60s)) << "the recording stalled";
        return recorder.stop();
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
    Helper helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote, {{"tone_hz", 660}, {"gain", 0.3}}));
    ASSERT_TRUE(phase_becomes(helper, "speaking", 10s)) << helper.process().stderr_text();

    SpeakerRecorder recorder(pulse_->env(), pulse_->dir() / "tone.raw");
    const auto heard = record(recorder, 5 * 48000);
    const auto gaps = silent_blocks(heard);
    report_figure("silent 10 ms blocks (share)", gaps.share());
    ASSERT_GE(gaps.blocks, 450u) << "the tone did not play throughout";
    if (real_time()) {
        EXPECT_LE(gaps.share(), 0.005) << gaps.silent.size() << " of " << gaps.blocks << " blocks silent";
    }
    EXPECT_NEAR(analyse_tone(heard).frequency, 660.0, 15.0);

    helper.send({{"type", "stop"}});
    ASSERT_TRUE(helper.expect("closed", 30s));
    EXPECT_EQ(helper.process().wait(30s), 0);
    EXPECT_NE(helper.process().stderr_text().find("varnel-live: speaker latency: asked for "), std::string::npos)
        << helper.process().stderr_text();
}

// The remote plays 100 ms bursts every 500 ms on its audio clock; each burst's onset in the
// recording, against that grid, moves exactly as the remote-to-speaker delay moves. The
// helper is stopped for 200 ms (SIGSTOP, SIGCONT): from 3 s later the delay is back within
// 20 ms of what it was before.
TEST_F(SpeakerEndToEnd, DelayRecoversAfterTheHelperIsFrozen) {
    RemotePeer remote;
    Helper helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote, {{"tone_hz", 1000}, {"gain", 0.5}}));
    ASSERT_EQ(remote.command({{"cmd", "bursts"}, {"period_ms", BURST_PERIOD_MS}, {"burst_ms", 100}})["event"], "bursts");
    ASSERT_TRUE(phase_becomes(helper, "speaking", 10s)) << helper.process().stderr_text();

    SpeakerRecorder recorder(pulse_->env(), pulse_->dir() / "bursts.raw");
    ASSERT_TRUE(wait_until([&] { return recorder.samples() >= 4 * 48000; }, 60s));
    const std::size_t frozen_at = recorder.samples();
    ::kill(helper.process().pid(), SIGSTOP);
    std::this_thread::sleep_for(200ms);  // the freeze itself
    ::kill(helper.process().pid(), SIGCONT);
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

    helper.send({{"type", "stop"}});
    ASSERT_TRUE(helper.expect("closed", 30s));
    EXPECT_EQ(helper.process().wait(30s), 0);
}

// The remote stops sending while its track stays open (no RTP at all, as its stats show):
// the output level goes quiet, "phase" returns to "listening" after the gate's hold, and the
// microphone, gated while the remote spoke, reaches the remote again.
TEST_F(SpeakerEndToEnd, ARemoteThatStopsSendingLetsThePhaseAndTheGateGo) {
    PulseServer own(SERVER_OPTIONS);
    ASSERT_TRUE(own.started()) << own.error();
    // A microphone below the barge-in level (0.12 RMS), so the gate decides what is sent.
    Subprocess volume({"pactl", "set-source-volume", "mic", "50%"}, Subprocess::Options{own.env(), false});
    ASSERT_EQ(volume.wait(10s), 0);
    RemotePeer remote;
    Helper helper(own.env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote, {{"tone_hz", 660}, {"gain", 0.3}}));
    ASSERT_TRUE(phase_becomes(helper, "speaking", 10s)) << helper.process().stderr_text();
    remote.command({{"cmd", "analyse"}, {"ms", 300}});  // let what was sent before the gate closed arrive
    auto gated = remote.command({{"cmd", "analyse"}, {"ms", 600}});
    // The gate stays closed only while the speaker keeps up with the remote's voice.
    if (real_time()) {
        EXPECT_LT(gated["rms"].get<double>(), 0.002) << "the gate holds the microphone back: " << gated.dump();
    }

    ASSERT_EQ(remote.command({{"cmd", "sending"}, {"on", false}})["event"], "sending");
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(phase_becomes(helper, "listening", 5s)) << "phase stays speaking";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    report_figure("remote stopped to \"listening\" (ms)", static_cast<double>(took.count()));
    // No RTP while stopped: the remote's sent count stands still.
    const long sent = packets_sent(remote);
    auto heard = remote.command({{"cmd", "analyse"}, {"ms", 1000}});
    EXPECT_EQ(packets_sent(remote), sent) << "the remote kept sending";
    EXPECT_GT(heard["rms"].get<double>(), 0.01) << "the gate reopened: " << heard.dump();
    EXPECT_NEAR(heard["freq_hz"].get<double>(), 440.0, 5.0) << heard.dump();
    EXPECT_TRUE(helper.process().read_until(
        [](const std::string& l) {
            const auto j = json::parse(l);
            return j["type"] == "levels" && j["out"] == 0.0;
        },
        5s))
        << "the output level stays up";

    // Sending again turns the phase back.
    ASSERT_EQ(remote.command({{"cmd", "sending"}, {"on", true}})["event"], "sending");
    EXPECT_TRUE(phase_becomes(helper, "speaking", 10s));
    helper.send({{"type", "stop"}});
    ASSERT_TRUE(helper.expect("closed", 30s));
    EXPECT_EQ(helper.process().wait(30s), 0);
}

}  // namespace
}  // namespace varnel::testing
