// Cost of the per-frame signal primitives (one 20 ms frame each). Target: <= 5 us per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/frame.hpp"
#include "dsp/linear_resampler.hpp"
#include "dsp/rms.hpp"

namespace {

using varnel::FRAME_SAMPLES;

std::vector<std::int16_t> tone_i16(std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(
            8000.0 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    }
    return out;
}

void BM_rms_i16(benchmark::State& state) {
    const auto frame = tone_i16(FRAME_SAMPLES);
    for (auto _ : state) benchmark::DoNotOptimize(varnel::rms_i16(frame));
}
BENCHMARK(BM_rms_i16);

// One device block of 20 ms at 44.1 kHz (882 samples) converted to 48 kHz, as the input
// callback does it, with the caller's output vector reused.
void BM_resample_44k1_to_48k(benchmark::State& state) {
    auto r = varnel::LinearResampler::create(44100, 48000);
    if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    std::vector<float> in(882);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 44100.0));
    }
    std::vector<float> out;
    out.reserve(1024);
    for (auto _ : state) {
        out.clear();
        r->process(in, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_resample_44k1_to_48k);

}  // namespace

BENCHMARK_MAIN();
