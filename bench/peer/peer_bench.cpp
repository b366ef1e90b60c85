// Cost of a new peer and its complete offer (create_peer + create_offer + close).
//
// Before the repeated runs, main() times the first offer of this fresh process, either after
// the background warm-up the process entry starts (default: warm-up, then one second of
// idling like a helper waiting for its "offer" command) or cold (--cold). The DTLS
// certificate the stack generates on first use dominates a cold first offer.
//
//   scripts/in-netns.sh build/bench/peer/varnel_peer_bench [--cold]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One peer from nothing to its offer, then closed; false on failure.
bool offer_once() {
    auto [sender, receiver] = varnel::make_channel<varnel::PeerEvent>();
    auto peer = varnel::create_peer(varnel::Pipes::create(), sender);
    if (!peer) return false;
    auto offer = peer.value()->create_offer();
    peer.value()->close();
    return offer.ok();
}

void BM_CreatePeerAndOffer(benchmark::State& state) {
    for (auto _ : state) {
        if (!offer_once()) {
            state.SkipWithError("create_peer or create_offer failed");
            return;
        }
    }
}
BENCHMARK(BM_CreatePeerAndOffer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    bool cold = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cold") == 0) {
            cold = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    const auto start = Clock::now();
    if (!cold) {
        varnel::warm_up_peer_stack();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the helper idles until "offer"
    }
    const auto before = Clock::now();
    const bool ok = offer_once();
    const auto after = Clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("first offer in a fresh process (%s): %.1f ms%s (%.1f ms after start)\n",
                cold ? "cold" : "after warm-up", ms(after - before), ok ? "" : " FAILED",
                ms(after - start));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
