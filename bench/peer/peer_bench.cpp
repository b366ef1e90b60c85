// The offer's latency and the memory it takes: cold, from process start to the offer, with
// GStreamer's registry cache warm and with none at all; and warm, in a running process.
//
// BM_FirstOffer/warm_registry and BM_FirstOffer/empty_registry start this program afresh
// for every run, in its --first-offer form: like the helper, it starts the stack's background
// warm-up at once and asks for the offer right away, as a parent does that starts the helper
// when the user presses "talk". The time runs from before the process is started until it has
// printed its offer. With an empty registry each run gets a cache folder of its own that
// holds nothing (GST_REGISTRY and XDG_CACHE_HOME point into it), as on the first start after
// a GStreamer update or for a new user. Beside the time: the process's PSS right after the
// offer and how many shared objects it has mapped then (means of the repetitions).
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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

// This process's proportional set size, in KiB.
long pss_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) return std::stol(line.substr(4));
    }
    return -1;
}

// Shared objects this process has mapped.
std::size_t shared_objects() {
    std::ifstream in("/proc/self/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(in, line);) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos) files.insert(line.substr(path));
    }
    return files.size();
}

// The --first-offer form: as the helper does on "offer" right after it started. Prints
// "offer <PSS KiB> <shared objects>".
int first_offer() {
    varnel::warm_up_peer_stack();
    const bool ok = offer_once();
    if (ok) {
        std::printf("offer %ld %zu\n", pss_kib(), shared_objects());
    } else {
        std::printf("failed\n");
    }
    std::fflush(stdout);
    // Leaves at once: the warm-up thread may still run, and the offer is out.
    std::_Exit(ok ? 0 : 1);
}

struct FirstOffer {
    Clock::duration took{-1};
    double pss_mib = 0;
    double shared_objects = 0;
};

// Starts this program in its --first-offer form with `environment`.
FirstOffer fresh_process_offer(const std::vector<std::string>& environment) {
    FirstOffer result;
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char first_offer_flag[] = "--first-offer";
    char* argv[] = {const_cast<char*>(self_path), first_offer_flag, nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self_path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    char line[64] = {};
    const ssize_t n = read(out[0], line, sizeof line - 1);
    const auto took = Clock::now() - start;
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long pss = 0;
    std::size_t objects = 0;
    if (n > 0 && std::sscanf(line, "offer %ld %zu", &pss, &objects) == 2 && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        result.took = took;
        result.pss_mib = static_cast<double>(pss) / 1024.0;
        result.shared_objects = static_cast<double>(objects);
    }
    return result;
}

// This process's environment without what decides where GStreamer keeps its registry (the
// stack's own set-up in this process included), so each child starts as the helper would.
std::vector<std::string> child_environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("GST_REGISTRY") || entry.starts_with("XDG_CACHE_HOME=")) continue;
        out.push_back(entry);
    }
    return out;
}

void BM_FirstOffer(benchmark::State& state, bool empty_registry) {
    double pss = 0, objects = 0;
    int runs = 0;
    for (auto _ : state) {
        std::vector<std::string> environment = child_environment();
        std::filesystem::path cache;
        if (empty_registry) {
            char folder[] = "/tmp/varnel-registry-XXXXXX";
            if (!mkdtemp(folder)) return state.SkipWithError("no scratch folder");
            cache = folder;
            environment.push_back("XDG_CACHE_HOME=" + cache.string());
            environment.push_back("GST_REGISTRY=" + (cache / "registry.bin").string());
        }
        const FirstOffer offer = fresh_process_offer(environment);
        if (!cache.empty()) std::filesystem::remove_all(cache);
        if (offer.took < Clock::duration::zero()) return state.SkipWithError("the fresh process made no offer");
        state.SetIterationTime(std::chrono::duration<double>(offer.took).count());
        pss += offer.pss_mib;
        objects += offer.shared_objects;
        ++runs;
    }
    if (runs > 0) {
        state.counters["pss_mib"] = pss / runs;
        state.counters["shared_objects"] = objects / runs;
    }
}
BENCHMARK_CAPTURE(BM_FirstOffer, warm_registry, false)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_FirstOffer, empty_registry, true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(11)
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
