#include "audio/pipes.hpp"
#include "dsp/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnel {
namespace {

using Samples = std::vector<std::int16_t>;

TEST(OutLevel, ReportsALevelForSixtyMillisecondsAfterItWasSet) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> set_at;  // empty: never set
        float level;
        std::uint64_t get_at;
        float expected;
        std::uint64_t stamp;
    };
    const std::vector<Case> cases = {
        {"never_set", std::nullopt, 0.0f, 1000, 0.0f, 0},
        {"same_ms", 1000, 0.25f, 1000, 0.25f, 1001},
        {"last_fresh_ms", 1000, 0.25f, 1060, 0.25f, 1001},
        {"first_stale_ms", 1000, 0.25f, 1061, 0.0f, 1001},
        {"set_at_clock_zero", 0, 0.25f, 60, 0.25f, 1},
        {"set_at_clock_zero_stale", 0, 0.25f, 61, 0.0f, 1},
        {"silence_is_a_fresh_value", 500, 0.0f, 500, 0.0f, 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutLevel cell;
        if (c.set_at) cell.set_at(c.level, *c.set_at);
        EXPECT_EQ(cell.get_at(c.get_at), c.expected);
        EXPECT_EQ(cell.stamp_ms(), c.stamp);
    }
}

TEST(OutLevel, LaterSetReplacesEarlier) {
    OutLevel cell;
    cell.set_at(0.5f, 1000);
    cell.set_at(0.125f, 1050);
    EXPECT_EQ(cell.get_at(1100), 0.125f);
    EXPECT_EQ(cell.get_at(1111), 0.0f);
}

TEST(OutLevel, SetStampsWithTheProcessClock) {
    OutLevel cell;
    const std::uint64_t before = now_ms();
    cell.set(0.0f);
    EXPECT_GE(cell.stamp_ms(), before + 1);
    EXPECT_LE(cell.stamp_ms(), now_ms() + 1);
}

TEST(Pipes, CopiesShareRingsAndLevel) {
    const Pipes a = Pipes::create();
    const Pipes b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
    EXPECT_EQ(a.capture->with_lock([](SampleRing& r) { return r.capacity(); }), CAPTURE_RING_SAMPLES);
    EXPECT_EQ(a.playback->with_lock([](SampleRing& r) { return r.capacity(); }), PLAYBACK_RING_SAMPLES);
    EXPECT_EQ(a.out_level->stamp_ms(), 0u);

    ASSERT_TRUE(a.capture->run_locked([](SampleRing& r) { r.push_drop_newest(Samples{1, 2}); }));
    ASSERT_TRUE(a.playback->run_locked([](SampleRing& r) { r.push_drop_oldest(Samples{3}); }));
    a.out_level->set_at(0.5f, 10);

    EXPECT_EQ(b.capture->with_lock([](SampleRing& r) { return r.pop_up_to(10); }), Samples({1, 2}));
    EXPECT_EQ(b.playback->with_lock([](SampleRing& r) { return r.pop_up_to(10); }), Samples({3}));
    EXPECT_EQ(b.out_level->get_at(10), 0.5f);
}

TEST(SharedRing, AFailedOperationPoisonsEveryLaterUser) {
    SharedRing cell(16);
    ASSERT_TRUE(cell.run_locked([](SampleRing& r) { r.push_drop_newest(Samples{1, 2, 3}); }));
    EXPECT_EQ(cell.with_lock([](SampleRing& r) { return r.size(); }), 3u);
    EXPECT_FALSE(cell.poisoned());

    const auto failed = cell.with_lock([](SampleRing&) -> int { throw std::runtime_error("boom"); });
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(cell.poisoned());

    int calls = 0;
    EXPECT_FALSE(cell.run_locked([&](SampleRing&) { ++calls; }));
    EXPECT_FALSE(cell.with_lock([&](SampleRing& r) { ++calls; return r.pop_frame(1); }).has_value());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(cell.poisoned());  // nobody clears it
}

// The four users of a Pipes at once, as in a call: an input callback pushing odd-sized blocks,
// the loop's tick, a playback task and the output callback. Nothing may be lost or
// double-counted: per ring, pushed == popped + buffered + dropped.
TEST(Pipes, CountersAddUpUnderConcurrentUse) {
    const Pipes pipes = Pipes::create();
    // Each writer keeps going until it has pushed this much AND its reader has taken a good
    // share, so the two really overlap however the threads are scheduled.
    constexpr std::uint64_t MIN_PUSHED = 1'000'000;
    constexpr std::uint64_t MIN_POPPED = 200'000;
    std::atomic<bool> capture_done{false}, playback_done{false};
    std::atomic<std::uint64_t> capture_popped{0}, playback_popped{0};
    std::uint64_t capture_pushed = 0, playback_pushed = 0, reported_frames = 0;
    std::latch start(4);

    auto writer = [&](SharedRing& ring, const std::atomic<std::uint64_t>& popped,
                      std::atomic<bool>& done, std::uint64_t& pushed, bool drop_newest) {
        start.arrive_and_wait();
        Samples block;
        for (std::size_t len = 1; pushed < MIN_PUSHED || popped.load() < MIN_POPPED;
             len = len * 13 % 499 + 1) {
            block.assign(len, 1);
            ASSERT_TRUE(ring.run_locked([&](SampleRing& r) {
                if (drop_newest) {
                    r.push_drop_newest(block);
                } else {
                    r.push_drop_oldest(block);
                }
            }));
            pushed += block.size();
        }
        done.store(true);
    };
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] { writer(*pipes.capture, capture_popped, capture_done, capture_pushed, true); });
        threads.emplace_back([&] { writer(*pipes.playback, playback_popped, playback_done, playback_pushed, false); });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (!capture_done.load()) {
                const auto frame = pipes.capture->with_lock([](SampleRing& r) { return r.pop_frame(960); });
                ASSERT_TRUE(frame.has_value());
                if (*frame) {
                    ASSERT_EQ((*frame)->size(), 960u);
                    capture_popped += 960;
                } else {
                    std::this_thread::yield();
                }
                reported_frames += *pipes.capture->with_lock([](SampleRing& r) { return r.take_dropped_frames(960); });
            }
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (!playback_done.load()) {
                const auto got = pipes.playback->with_lock([](SampleRing& r) { return r.pop_up_to(480); });
                ASSERT_TRUE(got.has_value());
                ASSERT_LE(got->size(), 480u);
                playback_popped += got->size();
                if (got->empty()) std::this_thread::yield();
            }
        });
    }
    reported_frames += *pipes.capture->with_lock([](SampleRing& r) { return r.take_dropped_frames(960); });

    pipes.capture->run_locked([&](SampleRing& r) {
        EXPECT_EQ(capture_popped + r.size() + r.dropped(), capture_pushed);
        EXPECT_EQ(reported_frames * 960, r.dropped_reported());
        EXPECT_LT(r.dropped() - r.dropped_reported(), 960u);
        EXPECT_LE(r.size(), CAPTURE_RING_SAMPLES);
    });
    pipes.playback->run_locked([&](SampleRing& r) {
        EXPECT_EQ(playback_popped + r.size() + r.dropped(), playback_pushed);
        EXPECT_LE(r.size(), PLAYBACK_RING_SAMPLES);
    });
}

}  // namespace
}  // namespace varnel
