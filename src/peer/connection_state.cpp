/*
 * Puts ConnectionMonitor behind one mutex so several threads can feed it. Each input passes
 * through update, which logs every change, forwards its event, republishes media_allowed for
 * lock-free readers and bumps generation_ to wake wait_for_change. detach and local_close stop all
 * further reporting and refuse media. end_waits releases the waiter for good.
 */
#include "peer/connection_state.hpp"

#include <string>

#include "dsp/clock.hpp"
#include "util/diagnostics.hpp"

namespace varnel {

template <class F>
void ConnectionState::update(F&& input) {
    {
        std::lock_guard lock(mutex_);
        // After detach the monitor is not even consulted, so later inputs change nothing and wake
        // nobody.
        if (detached_) return;
        // The lines and events go out under the lock, so they keep the order of the changes.
        for (const StateChange& change : input(monitor_)) {
            write_diagnostic("peer connection state " + std::string(peer_state_text(change.state)));
            if (change.event) events_.send(*change.event);
        }
        media_allowed_.store(monitor_.media_allowed(), std::memory_order_release);
        // Bumped even when the input caused no change, so any update makes the waiter recompute
        // its deadline.
        ++generation_;
    }
    changed_.notify_all();
}

void ConnectionState::stack_state(PeerState reported) {
    update([&](ConnectionMonitor& m) { return m.stack_state(reported, now_ms()); });
}

void ConnectionState::certificate_checked(bool matches) {
    update([&](ConnectionMonitor& m) { return m.certificate_checked(matches, now_ms()); });
}

void ConnectionState::dtls_failed() {
    // A DTLS failure counts as the stack reporting Failed, so it is ignored once the state is
    // terminal.
    update([](ConnectionMonitor& m) { return m.stack_state(PeerState::Failed, now_ms()); });
}

void ConnectionState::remote_closed() {
    update([](ConnectionMonitor& m) { return m.remote_closed(); });
}

void ConnectionState::check_activity(std::uint64_t now, std::uint64_t last_heard_ms) {
    update([&](ConnectionMonitor& m) { return m.check_activity(now, last_heard_ms); });
}

void ConnectionState::local_close() {
    update([](ConnectionMonitor& m) { return m.local_close(); });
    // The update runs first, so the closed line is still written before reporting stops.
    detach();
}

void ConnectionState::detach() {
    {
        std::lock_guard lock(mutex_);
        detached_ = true;
        media_allowed_.store(false, std::memory_order_release);
        ++generation_;
    }
    changed_.notify_all();
}

void ConnectionState::end_waits() {
    {
        std::lock_guard lock(mutex_);
        waits_ended_ = true;
    }
    changed_.notify_all();
}

bool ConnectionState::wait_for_change(std::uint64_t last_heard_ms) {
    std::unique_lock lock(mutex_);
    // Read under the same lock that update holds, so only updates made after this point wake the
    // wait.
    const std::uint64_t seen = generation_;
    const auto woken = [&] { return waits_ended_ || generation_ != seen; };
    const std::uint64_t now = now_ms();
    const std::optional<std::uint64_t> due = detached_ ? std::nullopt : monitor_.next_activity_check(now, last_heard_ms);
    if (!due) {
        changed_.wait(lock, woken);
    } else if (*due > now) {
        changed_.wait_for(lock, std::chrono::milliseconds(*due - now), woken);
    }
    return !waits_ended_;
}

}  // namespace varnel
