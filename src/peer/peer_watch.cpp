/*
 * Runs the peer's watch loop on its own thread: the constructor starts it, run() checks liveness
 * on each wake until ConnectionState's wait returns false, and finish() ends that wait, joins the
 * thread and writes the speaker's last lines.
 */
#include "peer/peer_watch.hpp"

#include "dsp/clock.hpp"
#include "util/platform.hpp"

namespace varnel {

// thread_ is declared last, so the thread starts only once the state, guard and speaker it reads
// are built.
PeerWatch::PeerWatch(std::shared_ptr<ConnectionState> state, std::shared_ptr<const TransportGuard> guard,
                     std::shared_ptr<const PlayoutReport> report)
    : state_(std::move(state)), guard_(std::move(guard)), speaker_(std::move(report)), thread_([this] { run(); }) {}

void PeerWatch::run() {
    set_current_thread_name("varnel-peer");
    do {
        speaker_.write_new_failures();
        state_->check_activity(now_ms(), guard_->last_heard_ms());
    } while (state_->wait_for_change(guard_->last_heard_ms()));
}

void PeerWatch::finish(bool write_summary) {
    // After the first call the thread is joined and no longer joinable, so later calls return
    // here.
    if (!thread_.joinable()) return;
    // Ends the wait in run() first; joining before that would block until the next change or
    // check.
    state_->end_waits();
    thread_.join();
    if (write_summary) {
        speaker_.write_summary();
    } else {
        speaker_.write_new_failures();
    }
}

}  // namespace varnel
