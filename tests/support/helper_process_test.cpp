// The harness against fake helpers (short shell scripts that print what a helper would, or
// what a broken one would): every ending it must refuse is refused, with an error that says
// why, so that the end-to-end tests built on it can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "helper_process.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A helper played by `sh -c script`.
HelperProcess fake(const std::string& script) { return HelperProcess(HelperProcess::Options{{}, {"sh", "-c", script}}); }

constexpr const char* CLOSED = R"(echo '{"type":"closed","reason":"stop"}')";

TEST(HelperProcess, StopAcceptsOnlyAClosedLastEventAndExitStatusZero) {
    const struct {
        const char* name;
        std::string script;  // after it has read the "stop" line
        std::string error;   // empty: stop() succeeds
    } cases[] = {
        {"clean", CLOSED, ""},
        {"another reason", R"(echo '{"type":"closed","reason":"peer_failed"}')", R"(, not "stop")"},
        {"an event after closed", std::string(CLOSED) + R"(; echo '{"type":"levels","in":0.0,"out":0.0}')",
         "\"closed\" is not the last event"},
        {"a failing exit", std::string(CLOSED) + "; exit 3", "exit status 3, not 0"},
        {"killed", std::string(CLOSED) + "; kill -9 $$", "exit status 137, not 0"},
        {"a line that is not an event", "echo 'not json'; " + std::string(CLOSED), "not events, the first: not json"},
        {"no closed at all", "exit 0", R"(the output ended before event {"type":"closed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperProcess helper = fake("read line; " + c.script);
        const Status stopped = helper.stop();
        if (c.error.empty()) {
            EXPECT_TRUE(stopped) << stopped.error();
        } else {
            ASSERT_FALSE(stopped);
            EXPECT_THAT(stopped.error(), HasSubstr(c.error));
        }
    }
}

TEST(HelperProcess, ReadyMustBeFollowedByTheListeningPhase) {
    HelperProcess good = fake(R"(read line; echo '{"type":"ready"}'; echo '{"type":"phase","phase":"listening"}'; read x)");
    const Status up = good.apply_answer("v=0");
    EXPECT_TRUE(up) << up.error();

    HelperProcess bad = fake(R"(read line; echo '{"type":"ready"}'; echo '{"type":"levels","in":0.0,"out":0.0}'; read x)");
    const Status not_up = bad.apply_answer("v=0");
    ASSERT_FALSE(not_up);
    EXPECT_THAT(not_up.error(), HasSubstr(R"(after "ready" came {"type":"levels","in":0.0,"out":0.0}, not )"));
}

// A wait that runs out says what it waited for and shows what the helper wrote meanwhile.
TEST(HelperProcess, AnExpectationThatRunsOutShowsTheEventsAndStandardError) {
    HelperProcess helper = fake(R"(echo '{"type":"levels","in":0.5,"out":0.0}'; echo 'varnel-live: stuck' >&2; exec sleep 60)");
    const auto offer = helper.expect("offer", 300ms);
    ASSERT_FALSE(offer);
    EXPECT_THAT(offer.error(), HasSubstr(R"(no event {"type":"offer"} within 300 ms)"));
    EXPECT_THAT(offer.error(), HasSubstr(R"({"type":"levels","in":0.5,"out":0.0})"));
    EXPECT_THAT(offer.error(), HasSubstr("varnel-live: stuck"));
}

TEST(HelperProcess, DiagnosticsAreLinesOfTheHelperWithoutSdpOrKeys) {
    HelperProcess clean = fake("echo 'varnel-live: peer connection state connected' >&2; read line; " + std::string(CLOSED));
    ASSERT_TRUE(clean.stop());
    EXPECT_TRUE(clean.check_diagnostics());

    HelperProcess leaky = fake(
        "printf 'varnel-live: fine\\nGStreamer-WARNING: noise\\nvarnel-live: a=ice-pwd:secret\\n' >&2; read line; " +
        std::string(CLOSED));
    ASSERT_TRUE(leaky.stop());
    const Status diagnostics = leaky.check_diagnostics();
    ASSERT_FALSE(diagnostics);
    EXPECT_THAT(diagnostics.error(), HasSubstr("not a diagnostic line: GStreamer-WARNING: noise"));
    EXPECT_THAT(diagnostics.error(), HasSubstr("carries SDP or keys (a=): varnel-live: a=ice-pwd:secret"));
    EXPECT_THAT(diagnostics.error(), HasSubstr("carries SDP or keys (ice-pwd): varnel-live: a=ice-pwd:secret"));
    EXPECT_THAT(diagnostics.error(), ::testing::Not(HasSubstr("varnel-live: fine")));
}

TEST(HelperProcess, SummaryCountsTheEventsOfAStretch) {
    HelperProcess helper = fake(R"(read line
echo '{"type":"error","message":"early"}'
echo '{"type":"levels","in":0.1,"out":0.0}'
echo '{"type":"dropped","frames":3}'
echo '{"type":"error","message":"first of the stretch"}'
echo '{"type":"dropped","frames":2}'
echo '{"type":"error","message":"second"}'
echo '{"type":"closed","reason":"stop"}')");
    ASSERT_TRUE(helper.stop());
    const EventSummary all = helper.summary();
    EXPECT_EQ(all.levels, 1);
    EXPECT_EQ(all.dropped_events, 2);
    EXPECT_EQ(all.dropped_frames, 5u);
    EXPECT_EQ(all.errors, 3);
    EXPECT_EQ(all.first_error, "early");
    EXPECT_EQ(all.closed, "stop");
    const EventSummary stretch = helper.summary(2);
    EXPECT_EQ(stretch.levels, 0);
    EXPECT_EQ(stretch.errors, 2);
    EXPECT_EQ(stretch.first_error, "first of the stretch");
}

}  // namespace
}  // namespace varnel::testing
