// The derived connection state: each case is a sequence of observations and the state
// lines and peer events they must produce, in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "peer/connection_monitor.hpp"
#include "peer_events.hpp"

namespace varnel::testing {
namespace {

using Step = std::function<ConnectionMonitor::Changes(ConnectionMonitor&)>;

Step stack(PeerState s, std::uint64_t at = 0) {
    return [=](ConnectionMonitor& m) { return m.stack_state(s, at); };
}
Step certificate(bool matches, std::uint64_t at = 0) {
    return [=](ConnectionMonitor& m) { return m.certificate_checked(matches, at); };
}
// Liveness check at `now` with the last remote packet at `last`.
Step silence(std::uint64_t now, std::uint64_t last) {
    return [=](ConnectionMonitor& m) { return m.check_activity(now, last); };
}
Step remote_closed() {
    return [](ConnectionMonitor& m) { return m.remote_closed(); };
}
Step local_close() {
    return [](ConnectionMonitor& m) { return m.local_close(); };
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    // "state" for a logged change, "state:Event" when it also sends an event.
    std::vector<std::string> expected;
};

std::vector<std::string> run(const std::vector<Step>& steps) {
    ConnectionMonitor monitor;
    std::vector<std::string> out;
    for (const Step& step : steps) {
        for (const StateChange& change : step(monitor)) {
            std::string line(peer_state_text(change.state));
            if (change.event) line += ":" + describe(*change.event);
            out.push_back(line);
        }
    }
    return out;
}

TEST(ConnectionMonitor, DerivesStatesAndEvents) {
    using S = PeerState;
    const std::vector<Case> cases = {
        {"handshake then stack connected",
         {stack(S::Connecting), certificate(true), stack(S::Connected)},
         {"connecting", "connected:Connected"}},
        {"stack connected is held back until the certificate matched",
         {stack(S::Connecting), certificate(true, 10), stack(S::Connected, 20), stack(S::Connected, 30)},
         {"connecting", "connected:Connected"}},
        {"a mismatched certificate fails at once and never connects",
         {stack(S::Connecting), certificate(false), stack(S::Connected)},
         {"connecting", "failed:Closed(peer_failed)"}},
        {"connected without any certificate verdict is not trusted",
         {stack(S::Connecting), stack(S::Connected)},
         {"connecting", "failed:Closed(peer_failed)"}},
        {"silence: disconnected, back, disconnected again, then failed",
         {certificate(true, 0), stack(S::Connected, 1000), silence(5999, 1000), silence(6000, 1000),
          silence(6100, 6050), silence(12000, 6050), silence(36049, 6050), silence(36050, 6050)},
         {"connected:Connected", "disconnected", "connected:Connected", "disconnected",
          "failed:Closed(peer_failed)"}},
        {"packets from before the connection do not count as silence",
         {certificate(true), stack(S::Connected, 100000), silence(104000, 0), silence(105000, 0)},
         {"connected:Connected", "disconnected"}},
        {"no liveness verdicts before connecting",
         {stack(S::Connecting), silence(60000, 0)},
         {"connecting"}},
        {"remote hang-up closes",
         {certificate(true), stack(S::Connected), remote_closed(), remote_closed(), silence(99999, 0)},
         {"connected:Connected", "closed:Closed(peer_closed)"}},
        {"failed, then closed, reports both",
         {certificate(true), stack(S::Connected, 0), silence(30000, 0), remote_closed()},
         {"connected:Connected", "failed:Closed(peer_failed)", "closed:Closed(peer_closed)"}},
        {"stack failed then closed (should it ever say so)",
         {certificate(true), stack(S::Connected), stack(S::Failed), stack(S::Closed)},
         {"connected:Connected", "failed:Closed(peer_failed)", "closed:Closed(peer_closed)"}},
        {"stack disconnected is only logged",
         {certificate(true), stack(S::Connected), stack(S::Disconnected), stack(S::Connected)},
         {"connected:Connected", "disconnected"}},
        {"our own close logs closed without an event, and nothing follows",
         {certificate(true), stack(S::Connected), local_close(), remote_closed(), stack(S::Failed)},
         {"connected:Connected", "closed"}},
        {"closing before anything happened",
         {local_close()},
         {"closed"}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(run(c.steps), ::testing::ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(ConnectionMonitor, MediaFlowsOnlyWhileConnectedAndTrusted) {
    ConnectionMonitor m;
    EXPECT_FALSE(m.media_allowed());
    (void)m.stack_state(PeerState::Connected, 0);  // no verdict yet: fails
    EXPECT_FALSE(m.media_allowed());

    ConnectionMonitor trusted;
    (void)trusted.certificate_checked(true, 0);
    (void)trusted.stack_state(PeerState::Connected, 0);
    EXPECT_TRUE(trusted.media_allowed());
    (void)trusted.check_activity(6000, 0);
    EXPECT_TRUE(trusted.media_allowed()) << "a short silence keeps the transport";
    (void)trusted.local_close();
    EXPECT_FALSE(trusted.media_allowed());
}

// When the liveness check is next due: exactly when the silence reaches its next limit, so a
// watcher that sleeps until then misses nothing; while disconnected, soon (a packet ends it);
// never without a connection to watch.
TEST(ConnectionMonitor, NextActivityCheckIsWhenTheSilenceReachesItsLimit) {
    using S = PeerState;
    struct DueCase {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t now, last_packet;
        std::optional<std::uint64_t> due;
    };
    const std::vector<DueCase> cases = {
        {"not connected yet", {stack(S::Connecting)}, 500, 400, std::nullopt},
        {"connected, nothing heard: from the connection", {certificate(true), stack(S::Connected, 1000)}, 1200, 0, 6000},
        {"connected, heard lately", {certificate(true), stack(S::Connected, 1000)}, 3000, 2500, 7500},
        {"disconnected: look again shortly", {certificate(true), stack(S::Connected, 0), silence(5000, 0)}, 5000, 0,
         5000 + SILENCE_POLL_MS},
        {"disconnected, close to failing: the failure", {certificate(true), stack(S::Connected, 0), silence(5000, 0)},
         29900, 0, 30000},
        {"failed", {certificate(false)}, 100, 0, std::nullopt},
        {"closed", {certificate(true), stack(S::Connected), local_close()}, 100, 0, std::nullopt},
    };
    for (const DueCase& c : cases) {
        ConnectionMonitor monitor;
        for (const Step& step : c.steps) (void)step(monitor);
        EXPECT_EQ(monitor.next_activity_check(c.now, c.last_packet), c.due) << c.name;
        // Checked when due, the state moves on; checked a moment before, it does not.
        if (c.due && monitor.state() == S::Connected) {
            ConnectionMonitor early = monitor;
            EXPECT_TRUE(early.check_activity(*c.due - 1, c.last_packet).empty()) << c.name;
            EXPECT_FALSE(monitor.check_activity(*c.due, c.last_packet).empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace varnel::testing
