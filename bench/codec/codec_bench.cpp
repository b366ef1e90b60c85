// Opus cost per 20 ms frame of speech-like audio. Targets: encode <= 250 us, decode <= 40 us,
// also with in-band FEC on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "codec/opus_codec.hpp"
#include "opus_fec.hpp"
#include "speech_signal.hpp"

namespace {

constexpr std::size_t FRAME = 960;
constexpr std::size_t FRAMES = 50;  // one second, cycled

// One second of a speech-like signal (tests/support/speech_signal.hpp).
std::vector<std::int16_t> speech_like() { return varnel::testing::speech_like(FRAME * FRAMES); }

std::span<const std::int16_t> frame_at(const std::vector<std::int16_t>& pcm, std::size_t k) {
    return std::span<const std::int16_t>(pcm).subspan((k % FRAMES) * FRAME, FRAME);
}

// The argument is the expected loss (%) with in-band FEC on, as an answer with useinbandfec=1
// and the remote's reports set it; -1 is FEC off (an answer without it). Counters: the
// bitrate on the wire and the share of packets that carry FEC.
void BM_opus_encode(benchmark::State& state) {
    const int loss = static_cast<int>(state.range(0));
    auto enc = varnel::Encoder::create();
    if (!enc.ok()) {
        state.SkipWithError(enc.error().c_str());
        return;
    }
    if (loss >= 0 && (!enc->follow({.inband_fec = true}).ok() || !enc->set_expected_loss(loss).ok())) {
        state.SkipWithError("cannot turn in-band FEC on");
        return;
    }
    const auto pcm = speech_like();
    std::size_t k = 0;
    std::size_t bytes = 0;
    std::size_t with_fec = 0;
    for (auto _ : state) {
        auto packet = enc->encode(frame_at(pcm, k++));
        if (packet.ok()) {
            bytes += packet->size();
            with_fec += varnel::testing::carries_fec(*packet) ? 1 : 0;
        }
        benchmark::DoNotOptimize(packet);
    }
    state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(k);
    state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8.0 / (static_cast<double>(k) * 20.0);
    state.counters["fec_share"] = static_cast<double>(with_fec) / static_cast<double>(k);
}
BENCHMARK(BM_opus_encode)->ArgName("fec_loss")->Arg(-1)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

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
