// CaptureRing: what a push keeps and loses, the position every sample keeps on the
// microphone's clock across gaps, the frame-completed notification, and one producer against
// one consumer on two threads.
#include "audio/capture_ring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace varnel {
namespace {

using Samples = std::vector<std::int16_t>;
using ::testing::ElementsAreArray;

// Samples numbered from `first`: a sample's value tells where in the stream it came from.
Samples numbered(std::int16_t first, std::size_t n) {
    Samples s(n);
    std::iota(s.begin(), s.end(), first);
    return s;
}

struct Push {
    std::int16_t first;
    std::size_t n;
};
struct Pop {
    std::size_t n;
    Samples samples;
    std::uint64_t position;
};
struct Discard {
    std::size_t n;
};
using Step = std::variant<Push, Pop, Discard>;

TEST(CaptureRing, KeepsTheOldestCountsTheRestAndRemembersWhereAudioWasLost) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::uint64_t overflowed;
        std::size_t available;
    };
    const std::vector<Case> cases = {
        {"fits", {Push{0, 5}, Pop{3, {0, 1, 2}, 0}, Pop{2, {3, 4}, 3}}, 0, 0},
        {"wraps around", {Push{0, 6}, Pop{6, numbered(0, 6), 0}, Push{6, 6}, Pop{6, numbered(6, 6), 6}}, 0, 0},
        // Full at 8: samples 8 and 9 are lost; what follows sits two positions further on.
        {"overflow",
         {Push{0, 6}, Push{6, 4}, Pop{8, numbered(0, 8), 0}, Push{10, 3}, Pop{3, {10, 11, 12}, 10}},
         2,
         0},
        // The gap lies inside the popped block: the block keeps its start, the next one moves.
        {"gap inside a block",
         {Push{0, 8}, Push{8, 2}, Pop{4, {0, 1, 2, 3}, 0}, Push{10, 4}, Pop{6, {4, 5, 6, 7, 10, 11}, 4},
          Pop{2, {12, 13}, 12}},
         2,
         0},
        // Two separate losses, each made room for by the consumer in between.
        {"two gaps",
         {Push{0, 8}, Push{8, 1}, Pop{2, {0, 1}, 0}, Push{9, 2}, Push{11, 5}, Pop{8, {2, 3, 4, 5, 6, 7, 9, 10}, 2},
          Push{16, 1}, Pop{1, {16}, 16}},
         6,
         0},
        // Discarded samples are skipped, not lost: positions run on.
        {"discard", {Push{0, 8}, Discard{5}, Pop{3, {5, 6, 7}, 5}, Discard{4}, Push{8, 2}, Pop{2, {8, 9}, 8}}, 0, 0},
        // Asking for more than is queued gives silence for the rest.
        {"short pop", {Push{0, 2}, Pop{4, {0, 1, 0, 0}, 0}}, 0, 0},
        {"one push larger than the ring", {Push{0, 20}, Pop{8, numbered(0, 8), 0}, Push{20, 1}, Pop{1, {20}, 20}}, 12, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRing ring(8);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            if (const auto* push = std::get_if<Push>(&c.steps[i])) {
                ring.push(numbered(push->first, push->n));
            } else if (const auto* pop = std::get_if<Pop>(&c.steps[i])) {
                Samples out(pop->n);
                EXPECT_EQ(ring.pop(out), pop->position);
                EXPECT_THAT(out, ElementsAreArray(pop->samples));
            } else {
                ring.discard(std::get<Discard>(c.steps[i]).n);
            }
        }
        EXPECT_EQ(ring.overflowed(), c.overflowed);
        EXPECT_EQ(ring.available(), c.available);
    }
}

TEST(CaptureRing, TellsItsListenerWhenAWholeFrameIsReady) {
    CaptureRing ring(100);
    auto waker = std::make_shared<Waker>();
    ring.set_listener(waker, 10);
    auto notified = [&, seen = waker->generation()]() mutable {
        const bool changed = waker->generation() != seen;
        seen = waker->generation();
        return changed;
    };
    ring.push(Samples(6, 1));
    EXPECT_FALSE(notified());
    ring.push(Samples(4, 1));  // 10: a frame
    EXPECT_TRUE(notified());
    ring.push(Samples(5, 1));  // 15: the consumer has not taken the first yet
    EXPECT_FALSE(notified());
    Samples frame(10);
    (void)ring.pop(frame);     // 5 left
    ring.push(Samples(4, 1));
    EXPECT_FALSE(notified());
    ring.push(Samples(1, 1));
    EXPECT_TRUE(notified());
}

// An input callback and the loop on their own threads. Every sample carries its stream
// position (mod 2^15), so each popped frame shows whether its first sample is where the ring
// says it is; and the counts add up: pushed == popped + queued + overflowed.
TEST(CaptureRing, OneProducerAndOneConsumerAgreeOnEverySample) {
    CaptureRing ring(2400);
    // The producer keeps going until it has pushed this much AND the consumer has taken a
    // good share, so the two really overlap (and the ring overflows now and then) however the
    // threads are scheduled.
    constexpr std::uint64_t MIN_PUSHED = 2'000'000;
    constexpr std::uint64_t MIN_POPPED = 500'000;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> popped{0};
    std::uint64_t pushed = 0;
    std::thread producer([&] {
        Samples block;
        for (std::size_t len = 1; pushed < MIN_PUSHED || popped.load() < MIN_POPPED; len = len * 13 % 499 + 1) {
            block.resize(len);
            for (std::size_t i = 0; i < len; ++i) block[i] = static_cast<std::int16_t>((pushed + i) & 0x7fff);
            ring.push(block);
            pushed += len;
            if (len % 7 == 0) std::this_thread::yield();
        }
        done.store(true);
    });
    std::uint64_t mismatches = 0, last_position = 0, frames = 0;
    Samples frame(960);
    while (!done.load() || ring.available() >= frame.size()) {
        if (ring.available() < frame.size()) {
            std::this_thread::yield();
            continue;
        }
        const std::uint64_t position = ring.pop(frame);
        if (frames > 0 && position < last_position + frame.size()) ++mismatches;
        if (static_cast<std::uint64_t>(frame[0]) != (position & 0x7fff)) ++mismatches;
        last_position = position;
        popped += frame.size();
        ++frames;
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(popped + ring.available() + ring.overflowed(), pushed);
    EXPECT_GT(ring.overflowed(), 0u) << "the test did not reach a full ring";
}

}  // namespace
}  // namespace varnel
