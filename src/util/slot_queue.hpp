// SlotQueue: a bounded queue of slots allocated once, for any number of producers and one
// consumer, without locks.
//
// A producer claims the next free slot, fills it in place and publishes it; when every slot is
// taken it gives up at once. It never waits, never allocates and makes no system call, so an
// audio callback or a signal handler may push (a push interrupted by a signal handler on the
// same thread delays what comes after it until it completes, and loses nothing). The consumer
// takes slots in the order they were claimed; a slot claimed but not yet published holds back
// the ones after it until its producer publishes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace varnel {

template <class Slot, std::size_t N>
class SlotQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "the slot count is a power of two");
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

public:
    SlotQueue() : cells_(std::make_unique<Cell[]>(N)) {
        for (std::size_t i = 0; i < N; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    SlotQueue(const SlotQueue&) = delete;
    SlotQueue& operator=(const SlotQueue&) = delete;

    // Any thread: fill(Slot&) writes the claimed slot. False, with fill not called, when every
    // slot is taken.
    template <class Fill>
    bool try_push(Fill&& fill) noexcept {
        std::uint64_t position = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[position & (N - 1)];
            const std::uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto lag = static_cast<std::int64_t>(sequence - position);
            if (lag == 0) {
                if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    fill(cell.slot);
                    cell.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (lag < 0) {
                return false;  // the slot still holds a value from one lap earlier: full
            } else {
                position = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // The consumer only: take(const Slot&) reads the oldest published slot, which is free
    // again once take returns. False when there is none (empty, or the oldest is not yet
    // published).
    template <class Take>
    bool try_pop(Take&& take) {
        Cell& cell = cells_[head_ & (N - 1)];
        if (cell.sequence.load(std::memory_order_acquire) != head_ + 1) return false;
        take(static_cast<const Slot&>(cell.slot));
        cell.sequence.store(head_ + N, std::memory_order_release);
        ++head_;
        return true;
    }

    // How many pushes have claimed a slot so far (any thread), and how many of them the
    // consumer has taken (the consumer only).
    std::uint64_t claimed() const { return tail_.load(std::memory_order_acquire); }
    std::uint64_t taken() const { return head_; }

private:
    struct Cell {
        std::atomic<std::uint64_t> sequence{0};
        Slot slot{};
    };
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::uint64_t head_ = 0;
};

}  // namespace varnel
