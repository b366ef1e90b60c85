// Device backend figures: the data callbacks' cost per 10 ms of a 44.1 kHz stereo device in
// each direction (target: at most 20 us; the speaker's now includes the Opus decode of half a
// packet and its playout), and open/close of the real devices on a private PulseAudio server
// (target: open at most 50 ms median).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include "audio/device_backend/device_backend.hpp"
#include "audio/device_backend/stream_callbacks.hpp"
#include "codec/opus_codec.hpp"
#include "pulse_server.hpp"

namespace varnel {
namespace {

constexpr std::uint32_t RATE = 44100;
constexpr std::uint16_t CHANNELS = 2;
constexpr std::size_t FRAMES = RATE / 100;  // 10 ms

template <class S>
S sample_at(std::size_t frame) {
    const float x = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame) / RATE));
    if constexpr (std::is_same_v<S, float>) {
        return x;
    } else {
        return to_device<S>(x);
    }
}

// One 10 ms microphone block per iteration; the ring is emptied (untimed) before it fills.
template <class S>
void BM_CaptureCallback(benchmark::State& state) {
    auto ring = std::make_shared<CaptureRing>(CAPTURE_RING_SAMPLES);
    auto callback = CaptureCallback<S>::create(RATE, CHANNELS, ring);
    std::vector<S> block;
    for (std::size_t f = 0; f < FRAMES; ++f) block.insert(block.end(), CHANNELS, sample_at<S>(f));
    std::size_t iteration = 0;
    for (auto _ : state) {
        callback.value()(block);
        if (++iteration % 40 == 0) {
            state.PauseTiming();
            ring->discard(ring->available());
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The speaker side's clock, moved 10 ms per iteration.
Instant bench_now;
Instant read_bench_now() { return bench_now; }

// One speaker buffer per iteration (10 ms, or the 1024 frames PipeWire and macOS ask for), the
// 20 ms packets queued as their time comes: queue push and drain, playout (Opus decode), the
// delay measures, resampling and conversion. Packets are encoded up front. Items are 10 ms of
// audio.
template <class S>
void BM_PlaybackCallback(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    auto queue = std::make_shared<PlaybackQueue>();
    auto level = std::make_shared<OutLevel>();
    auto encoder = Encoder::create();
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::int16_t> pcm(960);
    for (std::size_t k = 0; k < 50; ++k) {
        for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = to_device<std::int16_t>(sample_at<float>(k * 960 + i));
        packets.push_back(encoder.value().encode(pcm).value());
    }
    bench_now = Instant{};
    auto callback = PlaybackCallback<S>::create(RATE, CHANNELS, queue, level, &read_bench_now);
    std::vector<S> buffer(frames * CHANNELS);
    std::uint32_t k = 0;
    std::uint64_t played = 0;
    for (auto _ : state) {
        // The network thread's part: a copy into a slot for each packet due by now.
        for (; std::uint64_t{k} * 20 * RATE <= played * 1000; ++k) {
            queue->push(static_cast<std::uint16_t>(k), k * 960, 1, bench_now, packets[k % packets.size()]);
        }
        callback.value()(buffer);
        benchmark::DoNotOptimize(buffer.data());
        played += frames;
        bench_now = Instant{} + std::chrono::microseconds(played * 1'000'000 / RATE);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(played / FRAMES));
}

// The capture ring: the input callback pushes two 10 ms blocks, the loop pops the frame.
void BM_CaptureRingCycle(benchmark::State& state) {
    CaptureRing ring(CAPTURE_RING_SAMPLES);
    std::vector<std::int16_t> block(480, 1000), frame(960);
    for (auto _ : state) {
        ring.push(block);
        ring.push(block);
        benchmark::DoNotOptimize(ring.pop(frame));
    }
}
BENCHMARK(BM_CaptureRingCycle);

BENCHMARK(BM_CaptureCallback<std::int16_t>);
BENCHMARK(BM_CaptureCallback<float>);
BENCHMARK(BM_PlaybackCallback<std::int16_t>)->Arg(FRAMES)->Arg(1024);
BENCHMARK(BM_PlaybackCallback<float>)->Arg(FRAMES)->Arg(1024);

// One private server for the whole run.
const testing::PulseServer& server() {
    static const testing::PulseServer s;
    return s;
}

// open() against the private server, timed alone; the close that follows is a counter.
void BM_OpenDevices(benchmark::State& state) {
    if (!server().started()) {
        state.SkipWithError(("no private PulseAudio server: " + server().error()).c_str());
        return;
    }
    server().set_environment();  // cubeb talks to it and no other
    DeviceBackend backend;
    auto pipes = Pipes::create();
    double close_seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto handle = backend.open(pipes, {});
        const auto opened = std::chrono::steady_clock::now();
        if (!handle) {
            state.SkipWithError(("open failed: " + handle.error()).c_str());
            return;
        }
        handle.value().reset();
        close_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        state.SetIterationTime(std::chrono::duration<double>(opened - start).count());
    }
    state.counters["close_ms"] = benchmark::Counter(close_seconds * 1000.0 / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_OpenDevices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace varnel

BENCHMARK_MAIN();
