// The peer's own thread and what it writes: it sleeps until the liveness check is due (no
// polling), ends at once when finished, however long its sleep was to last, and writes down
// what the speaker reported: each decode failure, then the summary.
#include "peer/peer_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "peer/speaker_report.hpp"
#include "peer_events.hpp"
#include "stderr_capture.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The peer's thread as /proc shows it: its scheduler state ('S' sleeping, 'R' running) and
// how often it has gone to sleep.
struct ThreadView {
    char state = '?';
    long wake_ups = 0;
};

std::optional<ThreadView> watch_thread() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "varnel-peer") continue;
        ThreadView view;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("State:")) view.state = line.at(line.find_first_not_of(" \t", 6));
            if (line.starts_with("voluntary_ctxt_switches:")) view.wake_ups = std::stol(line.substr(24));
        }
        return view;
    }
    return std::nullopt;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool has_line(const StderrCapture& capture, const std::string& wanted) {
    for (const std::string& line : capture.lines()) {
        if (line == wanted) return true;
    }
    return false;
}

struct Watched {
    EventLog events;
    std::shared_ptr<ConnectionState> state = std::make_shared<ConnectionState>(events.sender());
    std::shared_ptr<TransportGuard> guard =
        std::make_shared<TransportGuard>("", std::weak_ptr<TransportGuard::Listener>(state));
    std::shared_ptr<PlayoutReport> report = std::make_shared<PlayoutReport>();

    void connect() {
        state->certificate_checked(true);
        state->stack_state(PeerState::Connected);
    }
};

// Connected and never hearing the remote, the thread sleeps through the whole 5 s silence
// limit (a poll would have woken it a score of times) and reports "disconnected" when it is
// reached, not before.
TEST(PeerWatch, SleepsUntilTheSilenceLimitThenReportsDisconnected) {
    StderrCapture stderr_capture;
    Watched w;
    PeerWatch watch(w.state, w.guard, w.report);
    const auto connected_at = std::chrono::steady_clock::now();
    w.connect();
    ASSERT_TRUE(wait_until([&] { return watch_thread() && watch_thread()->state == 'S'; }, 10s));
    const long wake_ups_before = watch_thread()->wake_ups;

    ASSERT_TRUE(wait_until([&] { return has_line(stderr_capture, "varnel-live: peer connection state disconnected"); },
                           30s));
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, std::chrono::milliseconds(DISCONNECTED_AFTER_MS));
    const std::optional<ThreadView> after = watch_thread();
    ASSERT_TRUE(after);
    EXPECT_LE(after->wake_ups - wake_ups_before, 5) << "woken without work";
    watch.finish(false);
    EXPECT_THAT(w.events.drain(), ElementsAre("Connected"));
}

// Finished while it sleeps with nothing due (no connection) or far off (connected, the limit
// 5 s away), the thread ends at once, then writes what the speaker still had to say.
TEST(PeerWatch, FinishEndsTheSleepAtOnceAndWritesTheSpeakersLines) {
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        StderrCapture stderr_capture;
        Watched w;
        auto watch = std::make_unique<PeerWatch>(w.state, w.guard, w.report);
        if (connected) w.connect();
        ASSERT_TRUE(wait_until([&] { return watch_thread() && watch_thread()->state == 'S'; }, 10s));
        w.report->note_decode_failure(-4);
        w.report->note_decode_failure(-4);
        PlayoutTotals totals;
        totals.decoded = 48000 * 3 / 2;
        totals.concealed = 960;
        w.report->publish(totals);

        auto finished = std::async(std::launch::async, [&] { watch->finish(true); });
        ASSERT_EQ(finished.wait_for(3s), std::future_status::ready) << "still waiting for its next check";
        EXPECT_FALSE(watch_thread()) << "joined";
        std::vector<std::string> lines = stderr_capture.lines();
        std::erase_if(lines, [](const std::string& l) { return l.starts_with("varnel-live: peer connection state"); });
        EXPECT_THAT(lines, ElementsAre("varnel-live: opus decode failed (-4) (frame 960)",
                                       "varnel-live: opus decode failed (-4) (frame 960)",
                                       "varnel-live: speaker: 1.5 s decoded, 20 ms concealed, 0 ms rebuilt from FEC, "
                                       "0 ms shortened, 0 ms lengthened, 0 ms skipped, 0 gaps, 0 late and 0 "
                                       "duplicate packets, 0 restarts"));
    }
}

// Failures are written once each, as they come; those from before the report was watched are
// not the speaker's news.
TEST(SpeakerReport, WritesEachDecodeFailureOnce) {
    StderrCapture stderr_capture;
    auto report = std::make_shared<PlayoutReport>();
    report->note_decode_failure(-2);
    SpeakerReport speaker(report);
    speaker.write_new_failures();
    EXPECT_THAT(stderr_capture.take_new_lines(), ::testing::IsEmpty());
    report->note_decode_failure(-4);
    speaker.write_new_failures();
    speaker.write_new_failures();
    EXPECT_THAT(stderr_capture.take_new_lines(), ElementsAre("varnel-live: opus decode failed (-4) (frame 960)"));
}

}  // namespace
}  // namespace varnel::testing
