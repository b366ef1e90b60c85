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

// Virtual time starts at 1000 ms. Waiting runs the stimuli scheduled up to the moment the
// loop would wake (the first stimulus that wakes it, else the deadline); the system then wakes
// the loop `lateness` after that moment, and whatever is scheduled in between happens first.
// A wait that finds the loop already woken returns at once.
class VirtualClock final : public LoopClock {
public:
    using Micros = std::chrono::microseconds;
    // How late the loop is woken, by the virtual time (ms) it should have woken at.
    using Lateness = std::function<Micros(std::uint64_t)>;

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
    // Time passes without the loop: a call that blocks it for that long.
    void advance(Micros by) {
        std::lock_guard lock(mutex_);
        offset_ += by;
    }
    void set_lateness(Micros lateness) {
        set_lateness([lateness](std::uint64_t) { return lateness; });
    }
    void set_lateness(Lateness lateness) {
        std::lock_guard lock(mutex_);
        lateness_ = std::move(lateness);
    }

    void wait(Waker& waker, std::uint64_t seen, std::optional<TimePoint> deadline) override {
        if (waker.generation() != seen) return;
        std::optional<Micros> woken;
        while (!woken) {
            if (!run_next_action(deadline)) break;
            if (waker.generation() != seen) woken = offset();
        }
        if (!woken) {
            if (!deadline) {
                // Nothing scheduled and no deadline: only another thread can wake the loop.
                waker.wait_until(seen, std::chrono::steady_clock::now() + std::chrono::seconds(5));
                return;
            }
            // Long waits (the bounded close) give real threads a moment first.
            if (*deadline - now() > std::chrono::milliseconds(100)) {
                waker.wait_until(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
                if (waker.generation() != seen) return;
            }
            woken = std::max(offset(), std::chrono::duration_cast<Micros>(*deadline - base_));
        }
        Micros late{0};
        {
            std::lock_guard lock(mutex_);
            late = lateness_(static_cast<std::uint64_t>(woken->count() / 1000));
        }
        const Micros until = *woken + late;
        while (run_next_action(base_ + until)) {
        }
        std::lock_guard lock(mutex_);
        offset_ = std::max(offset_, until);
    }

private:
    Micros offset() {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    // Runs the earliest action scheduled at or before `limit` (any, without a limit) at its
    // own time; false when there is none.
    bool run_next_action(std::optional<TimePoint> limit) {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            auto next = actions_.begin();
            if (next == actions_.end() || (limit && base_ + next->first > *limit)) return false;
            offset_ = std::max(offset_, next->first);
            action = std::move(next->second);
            actions_.erase(next);
        }
        action();
        return true;
    }

    std::mutex mutex_;
    const TimePoint base_ = TimePoint{} + std::chrono::hours(1);
    Micros offset_{1'000'000};
    Lateness lateness_ = [](std::uint64_t) { return Micros{0}; };
    std::multimap<Micros, std::function<void()>> actions_;
};

// Stopping runs `on_stop` with the budget (a sound server that hangs can take all of it).
class FakeAudioHandle final : public AudioHandle {
public:
    using OnStop = std::function<void(std::chrono::milliseconds)>;
    FakeAudioHandle(std::shared_ptr<Journal> journal, OnStop on_stop)
        : journal_(std::move(journal)), on_stop_(std::move(on_stop)) {}
    ~FakeAudioHandle() override { (void)stop(AUDIO_STOP_WAIT); }
    bool stop(std::chrono::milliseconds budget) override {
        if (stopped_) return true;
        stopped_ = true;
        journal_->add("audio stop");
        if (on_stop_) on_stop_(budget);
        return true;
    }

private:
    std::shared_ptr<Journal> journal_;
    OnStop on_stop_;
    bool stopped_ = false;
};

// Keeps the notice sender open() was given, for the test to tell the session about devices.
class FakeAudioBackend final : public AudioBackend {
public:
    FakeAudioBackend(std::shared_ptr<Journal> journal, std::string failure = {},
                     std::shared_ptr<Sender<AudioNotice>> notices = std::make_shared<Sender<AudioNotice>>())
        : journal_(std::move(journal)), failure_(std::move(failure)), notices_(std::move(notices)) {}
    Result<std::unique_ptr<AudioHandle>> open(const Pipes& pipes, Sender<AudioNotice> notices) override {
        if (!failure_.empty()) return make_error(failure_);
        journal_->add("audio open");
        *notices_ = std::move(notices);
        // What a running microphone captures while the rest of the session is prepared.
        std::vector<std::int16_t> captured(captured_during_start, 8000);
        pipes.capture->push(captured);
        return std::unique_ptr<AudioHandle>(std::make_unique<FakeAudioHandle>(journal_, on_stop));
    }

    std::size_t captured_during_start = 0;
    FakeAudioHandle::OnStop on_stop;

private:
    std::shared_ptr<Journal> journal_;
    std::string failure_;
    std::shared_ptr<Sender<AudioNotice>> notices_;
};

struct FakePeerScript {
    std::string offer_error;
    std::string answer_error;
    OpusSendTerms answer_terms;  // what a successful answer asks of our Opus stream
    bool close_hangs = false;
};

// Records sent packets with the virtual time they were sent at and the audio lost before each.
struct SentPacket {
    std::uint64_t time_ms = 0;
    std::vector<std::uint8_t> packet;
    std::uint32_t lost_before = 0;
};
struct SentPackets {
    std::mutex mutex;
    std::vector<SentPacket> packets;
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
    Result<OpusSendTerms> apply_answer(std::string sdp) override {
        journal_->add("answer " + sdp);
        if (!script_.answer_error.empty()) return make_error(script_.answer_error);
        return script_.answer_terms;
    }
    Status send_opus(std::vector<std::uint8_t> packet, std::uint32_t lost_samples) override {
        std::lock_guard lock(sent_->mutex);
        sent_->packets.push_back(SentPacket{clock_->now_ms(), std::move(packet), lost_samples});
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
