#include "app/tick_schedule.hpp"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(TickSchedule, FirstTickIsDueAtOnce) {
    const TickSchedule::TimePoint t0{1h};
    TickSchedule schedule(t0);
    EXPECT_TRUE(schedule.ready(t0));
    EXPECT_FALSE(schedule.ready(t0 - 1us));
}

TEST(TickSchedule, LatenessDecidesBetweenGridAndReanchor) {
    struct Case {
        std::chrono::microseconds taken_after_due;
        std::chrono::microseconds next_due_after_due;
    };
    const Case cases[] = {
        {0us, 20ms},            // on time
        {300us, 20ms},          // a little late: the grid holds
        {5ms, 20ms},            // at the tolerance: still on the grid
        {5001us, 25001us},      // late: next one 20 ms after it was taken
        {75ms, 95ms},           // missed ticks are not made up
    };
    for (const auto& c : cases) {
        const TickSchedule::TimePoint t0{1h};
        TickSchedule schedule(t0);
        schedule.take(t0 + c.taken_after_due);
        EXPECT_EQ(schedule.due() - t0, c.next_due_after_due) << c.taken_after_due.count();
    }
}

}  // namespace
}  // namespace varnel
