// Which of the helper's threads run real-time in a call, read from /proc: as root (the threads
// raise themselves), as a normal user with RealtimeKit on a private system bus (the broker asks
// for them), and as a normal user without RealtimeKit (they run at normal priority, and one
// line on standard error says so). The helper, a private PulseAudio server and the test peer
// run inside a network namespace the test command creates (scripts/in-netns.sh).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "realtime_kit_bus.hpp"
#include "test_paths.hpp"

namespace varnel::testing {
namespace {

struct Thread {
    std::string name;
    int policy = -1;
};

// Every thread of a process by id: its name and scheduling policy (/proc/<pid>/task/<tid>/stat,
// field 41).
std::map<pid_t, Thread> threads_of(pid_t pid) {
    std::map<pid_t, Thread> threads;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        Thread thread;
        std::getline(std::ifstream(task.path() / "comm"), thread.name);
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const auto after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(after_name + 2));  // from field 3 on
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
            if (i == 41) thread.policy = std::stoi(field);
        }
        threads[static_cast<pid_t>(std::stol(task.path().filename().string()))] = thread;
    }
    return threads;
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

std::string describe(const std::map<pid_t, Thread>& threads) {
    std::string out;
    for (const auto& [tid, thread] : threads) {
        out += "  " + std::to_string(tid) + " " + thread.name + (thread.policy == SCHED_RR ? " SCHED_RR\n" : "\n");
    }
    return out;
}

// The threads that carry audio and must run real-time when permitted: the session loop (the
// main thread, which also sends every packet to the wire), the sound server client's callback
// thread, the ICE receive thread and webrtcbin's receive queue after it (which decrypts the
// remote's audio and hands it to the speaker). And the threads that must not: the data
// channel's, DTLS's own records, the jitter buffer (idle: the speaker gets each packet before
// it) and the helper's own housekeeping.
std::vector<std::string> missing_audio_threads(pid_t pid, const std::map<pid_t, Thread>& threads) {
    std::vector<std::string> missing;
    for (const char* required : {"main", "threaded-ml", "nicesrc", "queue"}) {
        bool found = false;
        for (const auto& [tid, thread] : threads) {
            const bool named = required == std::string("main") ? tid == pid : starts_with(thread.name, required);
            found = found || (named && thread.policy == SCHED_RR);
        }
        if (!found) missing.push_back(required);
    }
    return missing;
}

std::vector<std::string> raised_but_not_audio(const std::map<pid_t, Thread>& threads) {
    std::vector<std::string> wrong;
    for (const auto& [tid, thread] : threads) {
        for (const char* name : {"sctp", "dtlsenc", "rtpjitterbuffer", "varnel-stderr", "varnel-rtkit", "varnel-peer",
                                 "varnel-live-aud", "varnel-warm-up"}) {
            if (thread.policy == SCHED_RR && starts_with(thread.name, name)) wrong.push_back(thread.name);
        }
    }
    return wrong;
}

std::vector<std::string> lines_containing(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

class RealtimeEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pulse_ = new PulseServer({"--tone-hz", "440"});
        if (!pulse_->started()) return;
        // A normal user must reach the private server: its folder, socket and cookie.
        chmod(pulse_->dir().c_str(), 0711);
        chmod((pulse_->dir() / "cookie").c_str(), 0644);
    }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pulse_->started()) << pulse_->error(); }

    // Starts the helper (as the user nobody unless as_root) with `env`, and brings its call up.
    std::unique_ptr<HelperProcess> start_call(bool as_root, Environment env, RemotePeer& remote) {
        for (const auto& [key, value] : pulse_->env()) env[key] = value;
        std::vector<std::string> command;  // the binary itself
        if (!as_root) command = as_unprivileged_user({helper_binary()});
        auto helper = std::make_unique<HelperProcess>(HelperProcess::Options{env, command});
        const Status up = helper->connect(remote, {{"tone_hz", 660}, {"gain", 0.2}});
        EXPECT_TRUE(up) << up.error();
        return helper;
    }

    // Waits until the audio threads run real-time; the threads as last seen.
    static std::map<pid_t, Thread> wait_for_audio_threads(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        auto threads = threads_of(pid);
        while (!missing_audio_threads(pid, threads).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            threads = threads_of(pid);
        }
        return threads;
    }

    // Ends the call; the helper exits cleanly, and the libraries said nothing (GLib reports a
    // thread it could not give the scheduling it wanted).
    static void stop(HelperProcess& helper) {
        const Status stopped = helper.stop();
        EXPECT_TRUE(stopped) << stopped.error();
        const std::string errors = helper.stderr_text();
        EXPECT_EQ(lines_containing(errors, "GLib"), std::vector<std::string>{}) << errors;
        EXPECT_EQ(lines_containing(errors, "GStreamer"), std::vector<std::string>{}) << errors;
    }

    static PulseServer* pulse_;
};

PulseServer* RealtimeEndToEnd::pulse_ = nullptr;

TEST_F(RealtimeEndToEnd, AsRootTheAudioThreadsRaiseThemselves) {
    bool permitted = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 3;
        permitted = sched_setscheduler(0, SCHED_RR, &param) == 0;
    }).join();
    if (!permitted) GTEST_SKIP() << "this test runs without the right to real-time scheduling";
    RemotePeer remote;
    auto helper = start_call(true, {}, remote);
    const auto threads = wait_for_audio_threads(helper->pid());
    EXPECT_EQ(missing_audio_threads(helper->pid(), threads), std::vector<std::string>{}) << describe(threads);
    EXPECT_EQ(raised_but_not_audio(threads), std::vector<std::string>{}) << describe(threads);
    stop(*helper);
    EXPECT_EQ(lines_containing(helper->stderr_text(), "real-time"), std::vector<std::string>{}) << helper->stderr_text();
}

// A desktop user: RLIMIT_RTPRIO 0, RealtimeKit on the system bus. The same threads run
// round-robin, granted by RealtimeKit, with the CPU time limit RealtimeKit requires.
TEST_F(RealtimeEndToEnd, AsANormalUserRealtimeKitRaisesTheAudioThreads) {
    RealtimeKitBus bus;
    ASSERT_TRUE(bus.started()) << bus.error();
    RemotePeer remote;
    auto helper = start_call(false, bus.env(), remote);
    const auto threads = wait_for_audio_threads(helper->pid());
    EXPECT_EQ(missing_audio_threads(helper->pid(), threads), std::vector<std::string>{})
        << describe(threads) << helper->stderr_text();
    EXPECT_EQ(raised_but_not_audio(threads), std::vector<std::string>{}) << describe(threads);

    std::ifstream limits("/proc/" + std::to_string(helper->pid()) + "/limits");
    std::string rttime;
    for (std::string line; std::getline(limits, line);) {
        if (starts_with(line, "Max realtime timeout")) rttime = line;
    }
    EXPECT_NE(rttime.find("100000               200000"), std::string::npos) << rttime;
    stop(*helper);

    const auto granted = lines_containing(helper->stderr_text(), "real-time");
    ASSERT_EQ(granted.size(), 1u) << helper->stderr_text();
    EXPECT_TRUE(starts_with(granted[0], "varnel-live: real-time: granted by RealtimeKit (round-robin, priority 3; "))
        << granted[0];
    double first_request_ms = 0;
    if (std::sscanf(granted[0].c_str() + granted[0].find("took "), "took %lf ms", &first_request_ms) == 1) {
        std::printf("[ figure   ] RealtimeKit's first request: %.1f ms\n", first_request_ms);
        ::testing::Test::RecordProperty("rtkit_first_request_ms", std::to_string(first_request_ms));
    }
}

// No RealtimeKit: the call runs as before at normal priority, and one line says why.
TEST_F(RealtimeEndToEnd, AsANormalUserWithoutRealtimeKitEverythingRunsAsBefore) {
    RealtimeKitBus bus(RealtimeKitBus::Without::rtkit);
    ASSERT_TRUE(bus.started()) << bus.error();
    RemotePeer remote;
    auto helper = start_call(false, bus.env(), remote);
    const auto heard = remote.command({{"cmd", "analyse"}, {"ms", 1000}});
    EXPECT_GT(heard.value("rms", 0.0), 0.01) << heard.dump();
    const auto threads = threads_of(helper->pid());
    for (const auto& [tid, thread] : threads) EXPECT_NE(thread.policy, SCHED_RR) << describe(threads);
    stop(*helper);
    const auto lines = lines_containing(helper->stderr_text(), "real-time");
    ASSERT_EQ(lines.size(), 1u) << helper->stderr_text();
    EXPECT_TRUE(starts_with(lines[0], "varnel-live: real-time: not permitted, and RealtimeKit is not available ("))
        << lines[0];
}

}  // namespace
}  // namespace varnel::testing
