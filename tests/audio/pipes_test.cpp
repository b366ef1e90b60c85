#include "audio/pipes.hpp"
#include "dsp/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

TEST(Pipes, CopiesShareRingQueueAndLevel) {
    const Pipes a = Pipes::create();
    const Pipes b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
    EXPECT_EQ(a.capture->capacity(), CAPTURE_RING_SAMPLES);
    EXPECT_EQ(a.playback->capacity(), PLAYBACK_QUEUE_PACKETS);
    EXPECT_EQ(a.out_level->stamp_ms(), 0u);

    a.capture->push(Samples{1, 2});
    ASSERT_TRUE(a.playback->push(7, 960, 42, Instant{}, std::vector<std::uint8_t>{0xfc, 0xff}));
    a.out_level->set_at(0.5f, 10);

    Samples captured(b.capture->available());
    EXPECT_EQ(b.capture->pop(captured), 0u);
    EXPECT_EQ(captured, Samples({1, 2}));
    std::vector<std::uint16_t> seqs;
    EXPECT_EQ(b.playback->drain([&](const RtpPacket& p) { seqs.push_back(p.seq); }), 1u);
    EXPECT_EQ(seqs, std::vector<std::uint16_t>{7});
    EXPECT_EQ(b.out_level->get_at(10), 0.5f);
}

TEST(PlaybackQueue, CarriesPacketsInOrderAndRefusesWhatDoesNotFit) {
    PlaybackQueue queue(3);
    const std::vector<std::uint8_t> too_big(MAX_RTP_PAYLOAD + 1, 1);
    const std::vector<std::uint8_t> largest(MAX_RTP_PAYLOAD, 2);
    const Instant t0 = Instant{} + std::chrono::milliseconds(5);
    EXPECT_FALSE(queue.push(1, 100, 9, t0, too_big));
    EXPECT_TRUE(queue.push(2, 200, 9, t0, largest));
    EXPECT_TRUE(queue.push(3, 300, 9, t0 + std::chrono::milliseconds(1), std::vector<std::uint8_t>{3}));
    EXPECT_TRUE(queue.push(4, 400, 10, t0, std::vector<std::uint8_t>{4, 4}));
    EXPECT_FALSE(queue.push(5, 500, 9, t0, std::vector<std::uint8_t>{5}));  // full: the newest is refused
    EXPECT_EQ(queue.dropped(), 2u);

    std::vector<RtpPacket> got;
    EXPECT_EQ(queue.drain([&](const RtpPacket& p) { got.push_back(p); }), 3u);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].seq, 2);
    EXPECT_EQ(got[0].timestamp, 200u);
    EXPECT_EQ(got[0].ssrc, 9u);
    EXPECT_EQ(got[0].arrival, t0);
    EXPECT_TRUE(std::equal(got[0].bytes().begin(), got[0].bytes().end(), largest.begin(), largest.end()));
    EXPECT_EQ(got[1].seq, 3);
    EXPECT_EQ(got[1].arrival, t0 + std::chrono::milliseconds(1));
    const std::vector<std::uint8_t> fours{4, 4};
    EXPECT_TRUE(std::equal(got[2].bytes().begin(), got[2].bytes().end(), fours.begin(), fours.end()));
    EXPECT_EQ(got[2].ssrc, 10u);
    // Drained slots are free again; an empty queue calls nothing.
    EXPECT_TRUE(queue.push(6, 600, 9, t0, std::vector<std::uint8_t>{6}));
    EXPECT_EQ(queue.drain([](const RtpPacket& p) { EXPECT_EQ(p.seq, 6); }), 1u);
    EXPECT_EQ(queue.drain([](const RtpPacket&) { ADD_FAILURE(); }), 0u);
}

// The users of a Pipes at once, as in a call: an input callback pushing odd-sized blocks, the
// loop taking frames, two playback tasks queueing packets and the output callback draining
// them. Nothing may be lost, double-counted or torn: for the ring, pushed == popped + buffered
// + overflowed; for the queue, pushed == drained + dropped, each packet whole, each task's in
// order.
TEST(Pipes, CountersAddUpUnderConcurrentUse) {
    const Pipes pipes = Pipes::create();
    // The capture writer keeps going until it has pushed this much AND the loop has taken a
    // good share, so the two really overlap however the threads are scheduled.
    constexpr std::uint64_t MIN_PUSHED = 1'000'000;
    constexpr std::uint64_t MIN_POPPED = 200'000;
    constexpr std::uint32_t PACKETS_PER_TASK = 100'000;
    std::atomic<bool> capture_done{false};
    std::atomic<std::uint64_t> capture_popped{0};
    std::uint64_t capture_pushed = 0, drained = 0;
    std::atomic<int> playback_tasks_done{0};
    std::atomic<std::uint64_t> packets_pushed{0};
    std::latch start(5);

    auto capture_writer = [&] {
        start.arrive_and_wait();
        Samples block;
        for (std::size_t len = 1; capture_pushed < MIN_PUSHED || capture_popped.load() < MIN_POPPED;
             len = len * 13 % 499 + 1) {
            block.assign(len, 1);
            pipes.capture->push(block);
            capture_pushed += block.size();
        }
        capture_done.store(true);
    };
    // A playback task: its packet i carries i % 250 + 1 bytes, each (i + ssrc) % 256.
    auto playback_task = [&](std::uint32_t ssrc) {
        start.arrive_and_wait();
        std::vector<std::uint8_t> payload;
        for (std::uint32_t i = 0; i < PACKETS_PER_TASK; ++i) {
            payload.assign(i % 250 + 1, static_cast<std::uint8_t>((i + ssrc) % 256));
            if (pipes.playback->push(static_cast<std::uint16_t>(i), i, ssrc, Instant{}, payload)) ++packets_pushed;
            if (i % 64 == 0) std::this_thread::yield();
        }
        ++playback_tasks_done;
    };
    {
        std::vector<std::thread> threads;  // libc++ before 18 has no std::jthread
        threads.emplace_back(capture_writer);
        threads.emplace_back([&] { playback_task(1); });
        threads.emplace_back([&] { playback_task(2); });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            Samples frame(960);
            while (!capture_done.load()) {
                if (pipes.capture->available() >= frame.size()) {
                    (void)pipes.capture->pop(frame);
                    capture_popped += frame.size();
                } else {
                    std::this_thread::yield();
                }
            }
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            std::uint32_t last[3] = {0, 0, 0};
            bool seen[3] = {false, false, false};
            const auto check = [&](const RtpPacket& p) {
                ASSERT_TRUE(p.ssrc == 1 || p.ssrc == 2);
                ASSERT_TRUE(!seen[p.ssrc] || p.timestamp > last[p.ssrc]) << "out of order";
                seen[p.ssrc] = true;
                last[p.ssrc] = p.timestamp;
                ASSERT_EQ(p.size, p.timestamp % 250 + 1);
                for (std::uint8_t b : p.bytes()) ASSERT_EQ(b, (p.timestamp + p.ssrc) % 256);
                ++drained;
            };
            while (playback_tasks_done.load() < 2) {
                if (pipes.playback->drain(check) == 0) std::this_thread::yield();
            }
            pipes.playback->drain(check);
        });
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(capture_popped + pipes.capture->available() + pipes.capture->overflowed(), capture_pushed);
    EXPECT_LE(pipes.capture->available(), CAPTURE_RING_SAMPLES);
    EXPECT_GT(drained, 0u);
    EXPECT_EQ(drained, packets_pushed.load());
    EXPECT_EQ(packets_pushed.load() + pipes.playback->dropped(), 2u * PACKETS_PER_TASK);
}

}  // namespace
}  // namespace varnel
