// The private sound server and the recorder of the tests and benchmarks: the recorder records
// the source it is given (the server's environment handed to parec), a wait on the recording
// returns once the samples are there, and the samples are dated on the wall clock in order; a
// server killed as in a crash comes back at the same socket.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pulse_server.hpp"
#include "timed_recorder.hpp"
#include "tone_analysis.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

TEST(TimedRecorder, RecordsAndDatesTheSourceItIsGiven) {
    PulseServer server({"--tone-hz", "440"});
    ASSERT_TRUE(server.started()) << server.error();
    const double started_ms = wall_clock_ms();
    TimedRecorder recorder("mic", server.env());
    ASSERT_TRUE(recorder.started());

    // Waited on from another thread, as a test waits while its own thread drives a call.
    bool half_a_second = false;
    std::thread waiter([&] { half_a_second = recorder.wait_for_samples(24000, 60s); });
    waiter.join();
    ASSERT_TRUE(half_a_second) << "the recording stalled";
    ASSERT_TRUE(recorder.wait_for_samples(48000, 60s));
    recorder.stop();

    const auto samples = recorder.samples();
    ASSERT_GE(samples.size(), 48000u);
    EXPECT_NEAR(analyse_tone(samples).frequency, 440.0, 10.0);
    // Dated on the wall clock: after the recorder started, in order, and found again by date.
    const auto first = recorder.wall_ms(0), last = recorder.wall_ms(samples.size() - 1);
    ASSERT_TRUE(first && last);
    EXPECT_GE(*first, started_ms - 1000.0);  // parec may hand over what the server held before
    EXPECT_GT(*last, *first);
    EXPECT_LE(*last, wall_clock_ms());
    const std::size_t middle = samples.size() / 2;
    const std::size_t found = recorder.index_at(*recorder.wall_ms(middle));
    EXPECT_NEAR(static_cast<double>(found), static_cast<double>(middle), 48.0 * 20.0)
        << "a date finds its sample to within 20 ms";

    // A recording that has ended grows no more: a wait for more returns at once, unmet.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(recorder.wait_for_samples(samples.size() + 1, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
}

TEST(PulseServer, ComesBackAtTheSameSocketAfterACrash) {
    PulseServer server({"--tone-hz", "440"});
    ASSERT_TRUE(server.started()) << server.error();
    const std::string socket = server.env("PULSE_SERVER");
    const pid_t first = server.pid();
    server.kill_now();
    ASSERT_TRUE(server.start()) << server.error();
    EXPECT_NE(server.pid(), first);
    EXPECT_EQ(server.env("PULSE_SERVER"), socket);
    // A client that knows only the socket finds the new server, microphone and all.
    TimedRecorder recorder("mic", {{"PULSE_SERVER", socket}, {"PULSE_CLIENTCONFIG", server.env("PULSE_CLIENTCONFIG")}});
    ASSERT_TRUE(recorder.wait_for_samples(24000, 60s)) << "nothing recorded from the new server";
    recorder.stop();
    EXPECT_NEAR(analyse_tone(recorder.samples()).frequency, 440.0, 10.0);
}

}  // namespace
}  // namespace varnel::testing
