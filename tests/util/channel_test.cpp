// The channels and the Waker that every thread of the helper meets: what closes a channel, what
// becomes of a send once the receiver is gone, and that a blocked receiver or a Waker's waiter
// on another thread wakes for each value, close and notify, with no wake-up lost.
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine: a wait reaches it only when a wake-up was lost.
constexpr auto WAKE_DEADLINE = 10s;
constexpr int ROUNDS = 1000;

// recv_until with WAKE_DEADLINE; fails the test when only the deadline ended the wait.
template <class T>
std::optional<T> recv_in_time(Receiver<T>& rx) {
    const auto deadline = Clock::now() + WAKE_DEADLINE;
    auto value = rx.recv_until(deadline);
    EXPECT_LT(Clock::now(), deadline) << "only the deadline ended the wait";
    return value;
}

TEST(Channel, ClosedOnceEverySenderIsGoneAndTheQueueIsDrained) {
    auto [a, rx] = make_channel<int>();
    Sender<int> b = a;
    Sender<int> c;
    c = b;
    Sender<int> d(std::move(c));  // a move hands the sender over; it does not add one
    EXPECT_FALSE(c.send(0));      // NOLINT(bugprone-use-after-move): a moved-from sender has no channel
    EXPECT_TRUE(a.send(1));
    EXPECT_TRUE(b.send(2));
    EXPECT_TRUE(d.send(3));
    a.reset();
    a.reset();  // twice is once
    b.reset();

    std::optional<int> value;
    for (int expected : {1, 2, 3}) {
        ASSERT_EQ(rx.try_recv(value), TryRecv::Value);
        EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(rx.try_recv(value), TryRecv::Empty) << "d still holds the channel";
    // A timed receive that ends at its deadline is not a close.
    EXPECT_EQ(rx.recv_until(Clock::now() + 20ms), std::nullopt);
    EXPECT_FALSE(rx.closed());

    EXPECT_TRUE(d.send(4));
    d.reset();
    EXPECT_FALSE(rx.closed()) << "a value is still queued";
    EXPECT_EQ(rx.recv(), 4);
    ASSERT_TRUE(rx.closed());
    EXPECT_EQ(rx.try_recv(value), TryRecv::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(recv_in_time(rx), std::nullopt);
}

TEST(Channel, WithoutItsReceiverSendsFailAndQueuedValuesAreFreed) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto waker = std::make_shared<Waker>();
    rx.set_waker(waker);
    auto queued = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = queued;
    ASSERT_TRUE(tx.send(std::move(queued)));

    { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
    EXPECT_TRUE(watch.expired()) << "the queue went with the receiver";
    const std::uint64_t generation = waker->generation();
    EXPECT_FALSE(tx.send(std::make_shared<int>(2)));
    EXPECT_FALSE(Sender(tx).send(std::make_shared<int>(3)));
    tx.reset();
    EXPECT_EQ(waker->generation(), generation) << "a closed receiver leaves its Waker alone";

    // A receiver assigned over lets go of the channel it had.
    auto [tx1, rx1] = make_channel<int>();
    auto [tx2, rx2] = make_channel<int>();
    rx1 = std::move(rx2);
    EXPECT_FALSE(tx1.send(1));
    EXPECT_TRUE(tx2.send(2));
    EXPECT_EQ(rx1.recv(), 2);
}

TEST(Channel, BlockedReceiverWakesForEachValueFromAnotherThread) {
    auto [ping_tx, ping_rx] = make_channel<int>();
    auto [pong_tx, pong_rx] = make_channel<int>();
    std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
        while (auto value = rx.recv()) tx.send(*value + 1);
    });
    int failed_round = -1;
    for (int i = 0; i < ROUNDS && failed_round < 0; ++i) {
        ping_tx.send(i);
        if (recv_in_time(pong_rx) != i + 1) failed_round = i;
    }
    EXPECT_EQ(failed_round, -1);
    ping_tx.reset();  // the echo's blocked recv() returns nothing, and the echo ends
    EXPECT_EQ(recv_in_time(pong_rx), std::nullopt) << "the echo's sender goes when it ends";
    // An echo that never woke is left behind (the test has failed): joining it would hang.
    if (pong_rx.closed()) {
        echo.join();
    } else {
        echo.detach();
    }
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoesOnAnotherThread) {
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        auto [tx, rx] = make_channel<int>();
        Sender<int> other = tx;
        std::thread dropper([a = std::move(tx), b = std::move(other)]() mutable {
            a.send(7);
            a.reset();
            b.reset();
        });
        EXPECT_EQ(recv_in_time(rx), 7) << "round " << round;
        EXPECT_EQ(recv_in_time(rx), std::nullopt) << "round " << round;
        EXPECT_TRUE(rx.closed());
        dropper.join();
    }
}

// How the session loop waits: read the generation, look at the sources, and only then wait
// with the generation read. A notify that comes between the look and the wait is not lost.
bool wait_for_turn(Waker& waker, const std::atomic<int>& ball, int turn) {
    const auto deadline = Clock::now() + WAKE_DEADLINE;
    for (;;) {
        const std::uint64_t seen = waker.generation();
        if (ball.load() == turn) return true;
        if (Clock::now() >= deadline) return false;
        waker.wait_until(seen, deadline);
    }
}

struct Notifier {
    const char* name;
    std::function<void(Waker&)> notify;
};
const Notifier NOTIFIERS[] = {
    {"notify", [](Waker& w) { w.notify(); }},
    // Fails only while another thread holds the lock for an instant; then it is tried again.
    {"try_notify", [](Waker& w) {
         while (!w.try_notify()) std::this_thread::yield();
     }},
};

TEST(Waker, NotifyBeforeTheWaitIsNotLost) {
    for (const Notifier& n : NOTIFIERS) {
        Waker waker;
        const std::uint64_t seen = waker.generation();
        n.notify(waker);
        const auto deadline = Clock::now() + WAKE_DEADLINE;
        waker.wait_until(seen, deadline);
        EXPECT_LT(Clock::now(), deadline) << n.name;
        waker.wait(seen);  // returns at once too
    }
    Waker idle;
    EXPECT_TRUE(idle.try_notify()) << "nobody holds the lock";
}

// Two threads pass a ball back and forth, each waking the other through a Waker of its own.
TEST(Waker, WakesAWaiterOnAnotherThreadEveryRound) {
    for (const Notifier& n : NOTIFIERS) {
        Waker to_a;
        Waker to_b;
        std::atomic<int> ball{0};
        std::atomic<bool> b_stalled{false};
        std::thread b([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                if (!wait_for_turn(to_b, ball, 2 * i + 1)) {
                    b_stalled = true;
                    return;
                }
                ball.store(2 * i + 2);
                n.notify(to_a);
            }
        });
        bool a_stalled = false;
        for (int i = 0; i < ROUNDS && !a_stalled && !b_stalled; ++i) {
            ball.store(2 * i + 1);
            n.notify(to_b);
            a_stalled = !wait_for_turn(to_a, ball, 2 * i + 2);
        }
        b.join();
        EXPECT_FALSE(a_stalled) << n.name;
        EXPECT_FALSE(b_stalled) << n.name;
        EXPECT_EQ(ball.load(), 2 * ROUNDS) << n.name;
    }
}

// The session loop's shape: one thread waits on a Waker that two channels share, and wakes for
// every value another thread sends and for the end of each channel. The producer waits for each
// to be taken before it goes on, so that every one of them needs a wake-up of its own.
TEST(Waker, SharedByChannelsWakesForTheirValuesAndTheirEnd) {
    auto waker = std::make_shared<Waker>();
    auto [odd_tx, odd_rx] = make_channel<int>();
    auto [even_tx, even_rx] = make_channel<int>();
    auto [taken_tx, taken_rx] = make_channel<int>();
    odd_rx.set_waker(waker);
    even_rx.set_waker(waker);
    std::thread producer(
        [odd = std::move(odd_tx), even = std::move(even_tx), taken = std::move(taken_rx)]() mutable {
            const auto wait_taken = [&] { return taken.recv_until(Clock::now() + WAKE_DEADLINE).has_value(); };
            for (int i = 0; i < ROUNDS; ++i) {
                (i % 2 == 1 ? odd : even).send(i);
                if (!wait_taken()) break;
            }
            odd.reset();
            if (wait_taken()) even.reset();
        });

    struct Source {
        Receiver<int>& rx;
        std::vector<int> got;
        bool closed = false;
    };
    Source sources[] = {{odd_rx, {}}, {even_rx, {}}};
    bool stalled = false;
    while (!stalled && !(sources[0].closed && sources[1].closed)) {
        const std::uint64_t seen = waker->generation();
        bool handled = false;
        for (Source& s : sources) {
            std::optional<int> value;
            if (s.closed) continue;
            switch (s.rx.try_recv(value)) {
                case TryRecv::Value: s.got.push_back(*value); handled = true; break;
                case TryRecv::Closed: s.closed = true; handled = true; break;
                case TryRecv::Empty: break;
            }
        }
        if (handled) {
            taken_tx.send(0);
            continue;
        }
        const auto deadline = Clock::now() + WAKE_DEADLINE;
        waker->wait_until(seen, deadline);
        stalled = Clock::now() >= deadline;
    }
    producer.join();
    EXPECT_FALSE(stalled);
    std::vector<int> odd;
    std::vector<int> even;
    for (int i = 0; i < ROUNDS; ++i) (i % 2 == 1 ? odd : even).push_back(i);
    EXPECT_EQ(sources[0].got, odd);
    EXPECT_EQ(sources[1].got, even);
}

}  // namespace
}  // namespace varnel
