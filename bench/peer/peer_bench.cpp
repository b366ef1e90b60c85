// The offer's latency: cold, from process start to the offer, and warm.
//
// BM_ColdFirstOffer starts this program afresh for every run, in its --first-offer form:
// like the helper, it starts the stack's background warm-up at once and asks for the offer
// right away, as a parent does that starts the helper when the user presses "talk". The
// time runs from before the process is started until it has printed its offer. The median
// of the repetitions is the cold figure.
//
// BM_CreatePeerAndOffer is the warm figure: a new peer and its complete offer (create_peer +
// create_offer + close) in a process whose stack has warmed up.
//
//   scripts/in-netns.sh build/bench/peer/varnel_peer_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* self_path = nullptr;

// One peer from nothing to its offer, then closed; false on failure.
bool offer_once() {
    auto [sender, receiver] = varnel::make_channel<varnel::PeerEvent>();
    auto peer = varnel::create_peer(varnel::Pipes::create(), sender);
    if (!peer) return false;
    auto offer = peer.value()->create_offer();
    peer.value()->close();
    return offer.ok();
}

// The --first-offer form: as the helper does on "offer" right after it started.
int first_offer() {
    varnel::warm_up_peer_stack();
    const bool ok = offer_once();
    std::printf("%s\n", ok ? "offer" : "failed");
    std::fflush(stdout);
    // Leaves at once: the warm-up thread may still run, and the offer is out.
    std::_Exit(ok ? 0 : 1);
}

// Starts this program in its --first-offer form; the time until its offer, or a negative
// duration on failure.
Clock::duration fresh_process_offer() {
    int out[2];
    if (pipe(out) != 0) return Clock::duration(-1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char first_offer_flag[] = "--first-offer";
    char* argv[] = {const_cast<char*>(self_path), first_offer_flag, nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self_path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return Clock::duration(-1);
    }
    char line[16] = {};
    const ssize_t n = read(out[0], line, sizeof line - 1);
    const auto took = Clock::now() - start;
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool ok = n > 0 && std::strncmp(line, "offer", 5) == 0 && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    return ok ? took : Clock::duration(-1);
}

void BM_ColdFirstOffer(benchmark::State& state) {
    for (auto _ : state) {
        const Clock::duration took = fresh_process_offer();
        if (took < Clock::duration::zero()) {
            state.SkipWithError("the fresh process made no offer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_ColdFirstOffer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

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
    if (argc > 1 && std::strcmp(argv[1], "--first-offer") == 0) return first_offer();
    self_path = "/proc/self/exe";
    static std::string resolved;
    char buffer[4096] = {};
    if (ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1); n > 0) {
        resolved.assign(buffer, static_cast<std::size_t>(n));
        self_path = resolved.c_str();
    }
    // The warm figure leaves out what a process does once.
    varnel::wait_for_peer_stack_warm_up();
    if (!offer_once()) {
        std::fprintf(stderr, "no offer: run inside scripts/in-netns.sh\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
