// Resources of a two-way call: the peer against headless Chromium (tests/remote) for 30 s,
// sending a 440 Hz tone as 20 ms Opus packets and playing Chromium's packets out through a
// playout buffer (pulled like a speaker would). Reports this process's CPU share of one core, its
// resident memory and thread count. No targets: a measurement.
//
//   scripts/in-netns.sh build/bench/peer/varnel_peer_call_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>

#include "audio/playout/playout_buffer.hpp"
#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"
#include "remote_peer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto CALL = 30s;

// Adds user and system CPU time for the whole process, so every thread the peer stack runs is
// counted, not just this one.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Returns the number after "key:" in /proc/self/status, or 0 if the key is missing. stod skips the
// spaces and stops at the unit, so "VmRSS:  122880 kB" gives 122880, which is 120 MiB after the
// division below.
double status_value(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    }
    return 0;
}

void BM_TwoWayCall(benchmark::State& state) {
    // Waits for the stack's one-time warm-up so its cost stays out of the call's CPU figure.
    varnel::wait_for_peer_stack_warm_up();
    varnel::testing::RemotePeer remote;
    for (auto _ : state) {
        auto [sender, receiver] = varnel::make_channel<varnel::PeerEvent>();
        varnel::Pipes pipes = varnel::Pipes::create();
        auto peer = varnel::create_peer(pipes, sender);
        if (!peer) return state.SkipWithError(peer.error().c_str());
        auto offer = peer.value()->create_offer();
        if (!offer) return state.SkipWithError(offer.error().c_str());
        auto answer = remote.command({{"cmd", "answer"}, {"sdp", offer.value()}, {"tone_hz", 660}});
        if (answer["event"] != "answer") return state.SkipWithError("no answer");
        if (!peer.value()->apply_answer(answer["sdp"]).ok()) return state.SkipWithError("answer rejected");
        bool connected = false;
        // One 20 s deadline covers every event. Events other than PeerConnected are dropped, and
        // an empty receive means the deadline passed.
        const auto wait_until = Clock::now() + 20s;
        while (!connected) {
            auto event = receiver.recv_until(wait_until);
            if (!event) return state.SkipWithError("not connected");
            connected = std::holds_alternative<varnel::PeerConnected>(*event);
        }

        auto encoder = varnel::Encoder::create();
        auto playout = varnel::PlayoutBuffer::create();
        std::vector<std::int16_t> speaker(varnel::FRAME_SAMPLES);
        std::vector<std::int16_t> frame(varnel::FRAME_SAMPLES);
        // n counts generated samples across the whole call and is never reset, so the tone's phase
        // carries on from frame to frame.
        std::uint64_t n = 0, played = 0;
        // The CPU baseline is taken only after connecting, so offer, answer and ICE setup are not
        // counted.
        const double cpu_before = cpu_seconds();
        const auto start = Clock::now();
        // next moves in fixed 20 ms steps from start and is used with sleep_until. Work inside a
        // tick therefore does not stretch the 20 ms period, and a late tick is followed at once by
        // the next one.
        auto next = start;
        while (Clock::now() - start < CALL) {
            for (auto& s : frame) {
                s = static_cast<std::int16_t>(
                    8000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n++) / 48000.0));
            }
            (void)peer.value()->send_opus(encoder->encode(frame).value());
            // The speaker's share: take 20 ms of playback per tick.
            pipes.playback->drain([&](const varnel::RtpPacket& p) { playout.value().insert(p); });
            playout.value().pull(speaker, varnel::PlayoutClock::now());
            // The decoded total keeps rising only while Chromium's packets arrive and are decoded.
            played = playout.value().totals().decoded;
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = cpu_seconds() - cpu_before;
        auto stats = remote.command({{"cmd", "stats"}});
        state.SetIterationTime(elapsed);
        // For example, 3 s of CPU over a 30 s call gives 10. Busy threads together can push this
        // above 100.
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / elapsed;
        state.counters["rss_mib"] = status_value("VmRSS") / 1024.0;
        state.counters["threads"] = status_value("Threads");
        state.counters["packets_sent"] = static_cast<double>(n / varnel::FRAME_SAMPLES);
        state.counters["packets_received_by_remote"] = stats.value("packetsReceived", 0);
        // Treats the decoded total as 48 kHz samples: 1,440,000 samples gives 30 s.
        state.counters["seconds_played"] = static_cast<double>(played) / 48000.0;
        peer.value()->close();
    }
}
// One iteration with manual time, so the reported time is the call's measured wall-clock length.
BENCHMARK(BM_TwoWayCall)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
