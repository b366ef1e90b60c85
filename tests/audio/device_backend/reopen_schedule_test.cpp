// ReopenSchedule in virtual time: when attempts fall due, when the backoff resets, which
// directions come back, and when (and how often) a missing one is told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/device_backend/reopen_schedule.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TimePoint = ReopenSchedule::TimePoint;

const TimePoint T0 = TimePoint{} + 1h;

std::chrono::milliseconds ms(TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - T0); }

// Attempts that keep failing: at once, then 100, 200, 400, 800 ms apart and then every second.
TEST(ReopenSchedule, FailedAttemptsBackOffUpToASecond) {
    ReopenSchedule schedule;
    schedule.lost(T0);
    std::vector<long> attempts;
    for (TimePoint now = T0; now < T0 + 6s; now += 1ms) {
        if (!schedule.attempt_due(now)) continue;
        attempts.push_back(ms(now).count());
        EXPECT_THAT(schedule.attempted(now, false, false), IsEmpty());
    }
    EXPECT_THAT(attempts, ElementsAre(0, 100, 300, 700, 1500, 2500, 3500, 4500, 5500));
}

TEST(ReopenSchedule, WhatComesBackIsToldWithHowLongItWasMissing) {
    struct Case {
        const char* name;
        bool input, output;  // running after the attempt at 300 ms
        std::vector<std::string> back;
        bool attempt_due_later;
    };
    const Case cases[] = {
        {"both", true, true, {"input 300", "output 300"}, false},
        {"the microphone only", true, false, {"input 300"}, true},
        {"the speaker only", false, true, {"output 300"}, true},
        {"neither", false, false, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReopenSchedule schedule;
        schedule.lost(T0);
        std::vector<std::string> back;
        for (const auto& b : schedule.attempted(T0 + 300ms, c.input, c.output)) {
            back.push_back(std::string(b.direction == Direction::Capture ? "input " : "output ") +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(b.missed).count()));
        }
        EXPECT_THAT(back, ::testing::ElementsAreArray(c.back));
        EXPECT_EQ(schedule.missing(Direction::Capture), !c.input);
        EXPECT_EQ(schedule.missing(Direction::Playback), !c.output);
        EXPECT_EQ(schedule.next_due().has_value(), c.attempt_due_later);
        EXPECT_EQ(schedule.attempt_due(T0 + 1h), c.attempt_due_later);
    }
}

// Devices coming or going make a waiting attempt due at once; while everything runs they
// change nothing.
TEST(ReopenSchedule, ADeviceChangeCutsTheWaitShort) {
    ReopenSchedule schedule;
    schedule.devices_changed(T0);
    EXPECT_FALSE(schedule.attempt_due(T0 + 1h));
    schedule.lost(T0);
    for (int k = 0; k < 6; ++k) (void)schedule.attempted(T0 + 10ms * k, false, false);  // waits 1 s now
    EXPECT_FALSE(schedule.attempt_due(T0 + 100ms));
    schedule.devices_changed(T0 + 100ms);
    EXPECT_TRUE(schedule.attempt_due(T0 + 100ms));
}

// A direction missing for 5 s is told once in that outage; a new outage tells again, and an
// outage that ends before 5 s tells nothing.
TEST(ReopenSchedule, AnUnavailableDirectionIsToldOncePerOutage) {
    ReopenSchedule schedule;
    schedule.lost(T0);
    (void)schedule.attempted(T0 + 1s, true, false);  // the microphone is back at 1 s
    EXPECT_THAT(schedule.take_unavailable(T0 + 4999ms), IsEmpty());
    EXPECT_EQ(schedule.next_due(), T0 + 1100ms) << "the next attempt comes before the report";
    EXPECT_THAT(schedule.take_unavailable(T0 + 5s), ElementsAre(Direction::Playback));
    EXPECT_THAT(schedule.take_unavailable(T0 + 20s), IsEmpty());
    (void)schedule.attempted(T0 + 21s, true, true);

    schedule.lost(T0 + 30s);  // a second outage
    (void)schedule.attempted(T0 + 34s, true, true);
    EXPECT_THAT(schedule.take_unavailable(T0 + 36s), IsEmpty()) << "back within 5 s";
    schedule.lost(T0 + 40s);
    EXPECT_THAT(schedule.take_unavailable(T0 + 45s), ElementsAre(Direction::Capture, Direction::Playback));
}

// The streams going down again while a direction is still missing: the missing one keeps its
// time (it is told on time), the one that failed now starts its own, and the retries start over.
TEST(ReopenSchedule, ALossDuringAnOutageKeepsWhenTheMissingOneWentMissing) {
    ReopenSchedule schedule;
    schedule.lost(T0);
    for (int k = 0; k < 4; ++k) (void)schedule.attempted(T0 + 1ms * k, true, false);
    schedule.lost(T0 + 3s);
    EXPECT_TRUE(schedule.attempt_due(T0 + 3s));
    EXPECT_THAT(schedule.take_unavailable(T0 + 5s), ElementsAre(Direction::Playback));
    EXPECT_THAT(schedule.take_unavailable(T0 + 8s), ElementsAre(Direction::Capture));
}

}  // namespace
}  // namespace varnel
