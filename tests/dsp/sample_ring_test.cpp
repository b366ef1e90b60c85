#include "dsp/sample_ring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace varnel {
namespace {

using Samples = std::vector<std::int16_t>;

Samples contents(SampleRing& ring) { return ring.pop_up_to(ring.size()); }

enum class Push { DropOldest, DropNewest };

struct PushCase {
    std::string name;
    std::size_t capacity;
    Samples initial;
    Push kind;
    Samples input;
    Samples expected;
    std::uint64_t dropped;
};

TEST(SampleRing, PushKeepsBoundsAndCountsDrops) {
    const std::vector<PushCase> cases = {
        {"oldest_makes_room", 4, {1, 2, 3}, Push::DropOldest, {4, 5}, {2, 3, 4, 5}, 1},
        {"newest_is_discarded", 4, {1, 2, 3}, Push::DropNewest, {4, 5}, {1, 2, 3, 4}, 1},
        {"oldest_skips_input_beyond_capacity_uncounted", 4, {1, 2}, Push::DropOldest,
         {3, 4, 5, 6, 7, 8}, {5, 6, 7, 8}, 2},
        {"newest_counts_every_rejected_sample", 4, {1, 2}, Push::DropNewest,
         {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}, 4},
        {"oldest_fits_without_drops", 4, {1}, Push::DropOldest, {2, 3}, {1, 2, 3}, 0},
        {"empty_input_changes_nothing", 4, {1, 2}, Push::DropNewest, {}, {1, 2}, 0},
        {"zero_capacity_oldest", 0, {}, Push::DropOldest, {1, 2}, {}, 0},
        {"zero_capacity_newest", 0, {}, Push::DropNewest, {1, 2}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRing ring(c.capacity);
        ring.push_drop_newest(c.initial);
        ASSERT_EQ(ring.dropped(), 0u);
        if (c.kind == Push::DropOldest) {
            ring.push_drop_oldest(c.input);
        } else {
            ring.push_drop_newest(c.input);
        }
        EXPECT_EQ(ring.dropped(), c.dropped);
        EXPECT_EQ(contents(ring), c.expected);
    }
}

TEST(SampleRing, PopFrameIsAllOrNothing) {
    struct Case {
        std::size_t buffered;
        bool returns_frame;
        std::size_t left;
    };
    for (const Case c : {Case{959, false, 959}, Case{960, true, 0}, Case{1000, true, 40}}) {
        SCOPED_TRACE(c.buffered);
        SampleRing ring(24000);
        Samples in(c.buffered);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i);
        ring.push_drop_newest(in);
        const auto frame = ring.pop_frame(960);
        ASSERT_EQ(frame.has_value(), c.returns_frame);
        if (frame) {
            EXPECT_EQ(*frame, Samples(in.begin(), in.begin() + 960));
        }
        EXPECT_EQ(ring.size(), c.left);
        // What is left is still the oldest remaining audio, in order.
        EXPECT_EQ(contents(ring), Samples(in.end() - static_cast<std::ptrdiff_t>(c.left), in.end()));
    }
}

TEST(SampleRing, PopUpToTakesWhatIsThere) {
    SampleRing ring(48000);
    EXPECT_TRUE(ring.pop_up_to(480).empty());
    ring.push_drop_oldest(Samples{1, 2, 3});
    EXPECT_EQ(ring.pop_up_to(2), (Samples{1, 2}));
    EXPECT_EQ(ring.pop_up_to(480), (Samples{3}));
    EXPECT_TRUE(ring.pop_up_to(480).empty());
}

TEST(SampleRing, DroppedFramesReportWholeFramesAndCarryTheRest) {
    SampleRing ring(0);  // every sample pushed is dropped
    struct Step {
        std::size_t drop;
        std::uint64_t frames;
        std::uint64_t reported;
    };
    const std::vector<Step> steps = {{2000, 2, 1920}, {0, 0, 1920}, {880, 1, 2880}, {959, 0, 2880}};
    for (const Step& s : steps) {
        ring.push_drop_newest(Samples(s.drop));
        EXPECT_EQ(ring.take_dropped_frames(960), s.frames);
        EXPECT_EQ(ring.dropped_reported(), s.reported);
        EXPECT_LE(ring.dropped_reported(), ring.dropped());
    }
    EXPECT_EQ(ring.take_dropped_frames(0), 0u);  // no division by zero, nothing reported
    EXPECT_EQ(ring.dropped_reported(), 2880u);
}

// A long random mix of operations must match a plain deque model exactly, across capacities
// that do and do not exceed the ring's first allocation (wrap-around and growth paths).
TEST(SampleRing, MatchesQueueModelUnderRandomOperations) {
    for (const std::size_t capacity : {std::size_t{4}, std::size_t{1000}, std::size_t{24000}}) {
        SCOPED_TRACE(capacity);
        SampleRing ring(capacity);
        std::deque<std::int16_t> model;
        std::uint64_t model_dropped = 0;
        std::mt19937 rng(static_cast<unsigned>(capacity));
        std::int16_t next = 0;
        for (int step = 0; step < 4000; ++step) {
            const std::size_t n = rng() % (capacity / 2 + 3);
            Samples block(n);
            for (auto& s : block) s = next++;
            switch (rng() % 4) {
                case 0: {
                    ring.push_drop_oldest(block);
                    const std::size_t take = std::min(n, capacity);
                    for (std::size_t i = n - take; i < n; ++i) model.push_back(block[i]);
                    while (model.size() > capacity) {
                        model.pop_front();
                        ++model_dropped;
                    }
                    break;
                }
                case 1: {
                    ring.push_drop_newest(block);
                    for (const auto s : block) {
                        if (model.size() < capacity) {
                            model.push_back(s);
                        } else {
                            ++model_dropped;
                        }
                    }
                    break;
                }
                case 2: {
                    const auto frame = ring.pop_frame(n);
                    ASSERT_EQ(frame.has_value(), model.size() >= n);
                    if (frame) {
                        ASSERT_EQ(*frame, Samples(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n)));
                        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
                    }
                    break;
                }
                default: {
                    const std::size_t k = std::min(n, model.size());
                    ASSERT_EQ(ring.pop_up_to(n), Samples(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k)));
                    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
                    break;
                }
            }
            ASSERT_EQ(ring.size(), model.size());
            ASSERT_EQ(ring.dropped(), model_dropped);
            ASSERT_LE(ring.storage_slots(), capacity);
        }
    }
}

// Storage starts empty, grows only as needed and never again once it has met the working size.
TEST(SampleRing, StorageDoesNotGrowOnceWarm) {
    struct Case {
        std::string name;
        std::size_t capacity;
        bool capture_pattern;
    };
    for (const Case& c : {Case{"capture", 24000, true}, Case{"playback", 48000, false}}) {
        SCOPED_TRACE(c.name);
        SampleRing ring(c.capacity);
        EXPECT_EQ(ring.storage_slots(), 0u);
        const Samples frame(960, 7);
        auto cycle = [&] {
            if (c.capture_pattern) {
                ring.push_drop_newest(frame);
                (void)ring.pop_frame(960);
            } else {
                ring.push_drop_oldest(frame);
                (void)ring.pop_up_to(480);
                (void)ring.pop_up_to(480);
            }
        };
        for (int i = 0; i < 10; ++i) cycle();
        const auto growths = ring.storage_growths();
        const auto slots = ring.storage_slots();
        EXPECT_GT(growths, 0u);
        EXPECT_LT(slots, c.capacity);  // not preallocated to the full bound
        for (int i = 0; i < 10000; ++i) cycle();
        EXPECT_EQ(ring.storage_growths(), growths);
        EXPECT_EQ(ring.storage_slots(), slots);
    }
}

}  // namespace
}  // namespace varnel
