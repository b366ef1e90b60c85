// Opus cost per 20 ms frame of speech-like audio. Targets: encode <= 250 us, decode <= 40 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "codec/opus_codec.hpp"

namespace {

constexpr std::size_t FRAME = 960;
constexpr std::size_t FRAMES = 50;  // one second, cycled

// One second of a speech-like signal: a few harmonics of a gliding 120-220 Hz voice, shaped
// by a syllable-rate envelope, plus low-level noise.
std::vector<std::int16_t> speech_like() {
    std::vector<std::int16_t> out(FRAME * FRAMES);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 300.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 170.0 + 50.0 * std::sin(2 * std::numbers::pi * 1.3 * t);
        phase += 2 * std::numbers::pi * f0 / 48000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
        out[i] = static_cast<std::int16_t>(std::clamp(6000.0 * envelope * v + noise(rng), -32768.0, 32767.0));
    }
    return out;
}

std::span<const std::int16_t> frame_at(const std::vector<std::int16_t>& pcm, std::size_t k) {
    return std::span<const std::int16_t>(pcm).subspan((k % FRAMES) * FRAME, FRAME);
}

void BM_opus_encode(benchmark::State& state) {
    auto enc = varnel::Encoder::create();
    if (!enc.ok()) {
        state.SkipWithError(enc.error().c_str());
        return;
    }
    const auto pcm = speech_like();
    std::size_t k = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto packet = enc->encode(frame_at(pcm, k++));
        bytes += packet.ok() ? packet->size() : 0;
        benchmark::DoNotOptimize(packet);
    }
    state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(k);
}
BENCHMARK(BM_opus_encode)->Unit(benchmark::kMicrosecond);

void BM_opus_decode(benchmark::State& state) {
    auto enc = varnel::Encoder::create();
    auto dec = varnel::Decoder::create();
    if (!enc.ok() || !dec.ok()) {
        state.SkipWithError("opus init failed");
        return;
    }
    const auto pcm = speech_like();
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t k = 0; k < FRAMES; ++k) {
        auto packet = enc->encode(frame_at(pcm, k));
        if (!packet.ok()) {
            state.SkipWithError(packet.error().c_str());
            return;
        }
        packets.push_back(std::move(packet).value());
    }
    std::size_t k = 0;
    for (auto _ : state) {
        auto out = dec->decode(packets[k++ % FRAMES]);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_opus_decode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
