// Fakes for driving the real session loop: a virtual clock that runs scheduled stimuli and
// jumps to deadlines, an audio backend and a peer that record what the loop does with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/loop_clock.hpp"
#include "app/session_loop.hpp"
#include "audio/audio_backend.hpp"
#include "peer/peer.hpp"

namespace varnel::testing {

// Shared record of what happened, in order ("audio open", "audio stop", "peer close", ...).
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// Virtual time starts at 1000 ms. Waiting runs the stimuli scheduled up to the deadline and
// then jumps to the deadline plus `lateness` (how late the system would wake the loop).
class VirtualClock final : public LoopClock {
public:
    using Micros = std::chrono::microseconds;

    std::uint64_t now_ms() override {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(offset_).count());
    }
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return base_ + offset_;
    }
    std::uint64_t now_us() {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint64_t>(offset_.count());
    }
    void at_ms(std::uint64_t ms, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        actions_.emplace(Micros(ms * 1000), std::move(action));
    }
    void set_lateness(Micros lateness) { lateness_ = lateness; }

    void wait(Waker& waker, std::uint64_t seen, std::optional<TimePoint> deadline) override {
        for (;;) {
            if (waker.generation() != seen) return;
            std::function<void()> action;
            {
                std::unique_lock lock(mutex_);
                auto next = actions_.begin();
                const bool action_first =
                    next != actions_.end() && (!deadline || base_ + next->first <= *deadline);
                if (action_first) {
                    offset_ = std::max(offset_, next->first);
                    action = std::move(next->second);
                    actions_.erase(next);
                } else if (deadline) {
                    // Long waits (the bounded close) give real threads a moment first.
                    if (*deadline - (base_ + offset_) > std::chrono::milliseconds(100)) {
                        lock.unlock();
                        waker.wait_until(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
                        lock.lock();
                        if (waker.generation() != seen) return;
                    }
                    offset_ = std::max(offset_, std::chrono::duration_cast<Micros>(*deadline - base_) + lateness_);
                    return;
                }
            }
            if (action) {
                action();
                continue;
            }
            // Nothing scheduled and no deadline: only another thread can wake the loop.
            waker.wait_until(seen, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            return;
        }
    }

private:
    std::mutex mutex_;
    const TimePoint base_ = TimePoint{} + std::chrono::hours(1);
    Micros offset_{1'000'000};
    Micros lateness_{0};
    std::multimap<Micros, std::function<void()>> actions_;
};

class FakeAudioHandle final : public AudioHandle {
public:
    explicit FakeAudioHandle(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    ~FakeAudioHandle() override { journal_->add("audio stop"); }

private:
    std::shared_ptr<Journal> journal_;
};

class FakeAudioBackend final : public AudioBackend {
public:
    FakeAudioBackend(std::shared_ptr<Journal> journal, std::string failure = {})
        : journal_(std::move(journal)), failure_(std::move(failure)) {}
    Result<std::unique_ptr<AudioHandle>> open(const Pipes& pipes) override {
        if (!failure_.empty()) return make_error(failure_);
        journal_->add("audio open");
        // What a running microphone captures while the rest of the session is prepared.
        std::vector<std::int16_t> captured(captured_during_start, 8000);
        pipes.capture->run_locked([&](SampleRing& ring) { ring.push_drop_newest(captured); });
        return std::unique_ptr<AudioHandle>(std::make_unique<FakeAudioHandle>(journal_));
    }

    std::size_t captured_during_start = 0;

private:
    std::shared_ptr<Journal> journal_;
    std::string failure_;
};

struct FakePeerScript {
    std::string offer_error;
    std::string answer_error;
    bool close_hangs = false;
};

// Records sent packets with the virtual time they were sent at.
struct SentPackets {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> packets;
};

class FakePeer final : public Peer {
public:
    FakePeer(std::shared_ptr<Journal> journal, FakePeerScript script,
             std::shared_ptr<SentPackets> sent, std::shared_ptr<VirtualClock> clock)
        : journal_(std::move(journal)), script_(std::move(script)), sent_(std::move(sent)),
          clock_(std::move(clock)) {
        journal_->add("peer new");
    }
    ~FakePeer() override { journal_->add("peer release"); }

    Result<std::string> create_offer() override {
        if (!script_.offer_error.empty()) return make_error(script_.offer_error);
        return std::string("v=0\r\nfake offer\r\n");
    }
    Status apply_answer(std::string sdp) override {
        journal_->add("answer " + sdp);
        if (!script_.answer_error.empty()) return make_error(script_.answer_error);
        return {};
    }
    Status send_opus(std::vector<std::uint8_t> packet) override {
        std::lock_guard lock(sent_->mutex);
        sent_->packets.emplace_back(clock_->now_ms(), std::move(packet));
        return {};
    }
    void close() override {
        journal_->add("peer close");
        if (script_.close_hangs) {
            std::unique_lock lock(hang_mutex_);
            hang_cv_.wait(lock, [&] { return released_; });
        }
    }
    void release_hang() {
        // Notify under the lock: once the close returns, the last owner may destroy this peer.
        std::lock_guard lock(hang_mutex_);
        released_ = true;
        hang_cv_.notify_all();
    }

private:
    std::shared_ptr<Journal> journal_;
    FakePeerScript script_;
    std::shared_ptr<SentPackets> sent_;
    std::shared_ptr<VirtualClock> clock_;
    std::mutex hang_mutex_;
    std::condition_variable hang_cv_;
    bool released_ = false;
};

}  // namespace varnel::testing
