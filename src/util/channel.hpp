// Unbounded multi-producer, single-consumer channels.
//
// A send never waits; it fails only when the receiver is gone. The receiver sees the
// channel closed once every sender is gone and the queue is empty. A receiver can be
// attached to a Waker so that one thread can wait on several channels and a deadline at
// once (the session loop waits on input, peer events and its tick this way).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace varnel {

// Wakes one waiting thread whenever any channel attached to it changes.
class Waker {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
        }
        cv_.notify_all();
    }
    // notify() for a thread that must never wait (an audio callback): gives up when the lock
    // is busy at that instant, and then returns false; the waiter wakes at its deadline.
    bool try_notify() noexcept {
        if (!mutex_.try_lock()) return false;
        ++generation_;
        mutex_.unlock();
        cv_.notify_all();
        return true;
    }
    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    // Waits until notify() is called after `seen` was read, or until the deadline.
    template <class Clock, class Duration>
    void wait_until(std::uint64_t seen, const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    }
    void wait(std::uint64_t seen) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return generation_ != seen; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Waker> waker;

    void wake() {
        cv.notify_all();
        if (waker) waker->notify();
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value; false when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!state_) return false;
        std::shared_ptr<Waker> waker;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
            waker = state_->waker;
        }
        state_->cv.notify_all();
        if (waker) waker->notify();
        return true;
    }

    void reset() {
        if (!state_) return;
        std::shared_ptr<Waker> waker;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
            waker = state_->waker;
        }
        if (last) {
            state_->cv.notify_all();
            if (waker) waker->notify();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class TryRecv { Value, Empty, Closed };

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a value arrives; nullopt once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Like recv(), but gives up at the deadline (nullopt; check closed() to tell apart).
    template <class Clock, class Duration>
    std::optional<T> recv_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_until(lock, deadline,
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    TryRecv try_recv(std::optional<T>& out) {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            out.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
            return TryRecv::Value;
        }
        return state_->senders == 0 ? TryRecv::Closed : TryRecv::Empty;
    }

    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.empty() && state_->senders == 0;
    }

    void set_waker(std::shared_ptr<Waker> waker) {
        std::lock_guard lock(state_->mutex);
        state_->waker = std::move(waker);
    }

    // Drops the queue and makes later sends fail.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->waker.reset();
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

private:
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    Sender<T> sender(state);
    return {std::move(sender), Receiver<T>(std::move(state))};
}

}  // namespace varnel
