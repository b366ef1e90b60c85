/*
 * Copies PlayoutTotals into and out of their atomic mirror, member by member, with relaxed stores
 * and loads. Both directions walk one shared list of member-pointer pairs.
 */
#include "audio/playout_report.hpp"

namespace varnel {

// Calls f(plain member, shared member) for every figure of PlayoutTotals: the one list of
// them that publish and totals both follow.
template <class F>
void PlayoutReport::for_each_total(F&& f) {
    // A new figure needs both a field in PlayoutTotals and an atomic in AtomicTotals, plus a line
    // here; without that line, publish and totals leave it out.
    f(&PlayoutTotals::decoded, &AtomicTotals::decoded);
    f(&PlayoutTotals::concealed, &AtomicTotals::concealed);
    f(&PlayoutTotals::recovered, &AtomicTotals::recovered);
    f(&PlayoutTotals::accelerated, &AtomicTotals::accelerated);
    f(&PlayoutTotals::expanded, &AtomicTotals::expanded);
    f(&PlayoutTotals::skipped, &AtomicTotals::skipped);
    f(&PlayoutTotals::late_packets, &AtomicTotals::late_packets);
    f(&PlayoutTotals::duplicate_packets, &AtomicTotals::duplicate_packets);
    f(&PlayoutTotals::restarts, &AtomicTotals::restarts);
    f(&PlayoutTotals::underruns, &AtomicTotals::underruns);
    f(&PlayoutTotals::comfort_noise, &AtomicTotals::comfort_noise);
    f(&PlayoutTotals::target_us, &AtomicTotals::target_us);
    f(&PlayoutTotals::delay_us, &AtomicTotals::delay_us);
}

void PlayoutReport::publish(const PlayoutTotals& t) {
    // Because the lambda's parameters are `auto`, the same call copies both the unsigned totals
    // and the signed delay figures.
    for_each_total([&](auto plain, auto shared) { (totals_.*shared).store(t.*plain, std::memory_order_relaxed); });
}

PlayoutTotals PlayoutReport::totals() const {
    PlayoutTotals t;
    // On a report that has never been published to, every figure reads as zero, the atomics'
    // initial value.
    for_each_total([&](auto plain, auto shared) { t.*plain = (totals_.*shared).load(std::memory_order_relaxed); });
    return t;
}

}  // namespace varnel
