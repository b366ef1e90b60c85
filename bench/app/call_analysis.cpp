#include "call_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

#include "summary.hpp"

namespace varnel::bench {

using nlohmann::json;
using testing::OnsetPair;
using testing::TimedRecorder;

namespace {

// Onsets in a recording, as sample indices.
std::vector<std::size_t> onset_indices(const std::vector<std::int16_t>& samples) {
    std::vector<std::size_t> out;
    for (double ms : testing::burst_onsets_ms(samples, ONSET_THRESHOLD, ONSET_QUIET_MS)) {
        out.push_back(static_cast<std::size_t>(std::llround(ms * TimedRecorder::RATE_HZ / 1000.0)));
    }
    return out;
}

// A delay that changes along a straight line through the whole call (least squares, r² of at
// least 0.9, at least 1 ms per second): a clock running off, most often the test peer's own
// audio clock starved by the busy loops, not a client's buffering, which moves in steps. In ms
// per second of call, or nothing.
std::optional<double> steady_drift_ms_per_s(const std::vector<OnsetPair>& pairs) {
    std::vector<std::pair<double, double>> points;  // (cause in s, delay in ms)
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms()) points.emplace_back(p.cause_ms / 1000.0, *d);
    }
    if (points.size() < 8) return std::nullopt;
    const auto n = static_cast<double>(points.size());
    double mean_t = 0.0, mean_d = 0.0;
    for (const auto& [t, d] : points) {
        mean_t += t / n;
        mean_d += d / n;
    }
    double stt = 0.0, sdd = 0.0, std_ = 0.0;
    for (const auto& [t, d] : points) {
        stt += (t - mean_t) * (t - mean_t);
        sdd += (d - mean_d) * (d - mean_d);
        std_ += (t - mean_t) * (d - mean_d);
    }
    if (stt <= 0.0 || sdd <= 0.0) return std::nullopt;
    const double slope = std_ / stt;
    const double r2 = std_ * std_ / (stt * sdd);
    if (r2 < 0.9 || std::abs(slope) < 1.0) return std::nullopt;
    return slope;
}

}  // namespace

// A receiver's jitter buffer between two of the test peer's "stats" replies: the mean delay
// and target of what it played out meanwhile, and the interarrival jitter at the end.
std::string jitter_buffer_text(const json& before, const json& after) {
    const auto change = [&](const char* key) { return after.value(key, 0.0) - before.value(key, 0.0); };
    const double emitted = change("jitterBufferEmittedCount");
    char text[160];
    if (emitted <= 0) return "no jitter-buffer figures";
    std::snprintf(text, sizeof text, "mean delay %.1f ms, target %.1f ms; interarrival jitter %.1f ms",
                  1000.0 * change("jitterBufferDelay") / emitted, 1000.0 * change("jitterBufferTargetDelay") / emitted,
                  1000.0 * after.value("jitter", 0.0));
    return text;
}

std::vector<double> delays_of(const std::vector<OnsetPair>& pairs) {
    std::vector<double> delays;
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms()) delays.push_back(*d);
    }
    return delays;
}

std::vector<double> within(const std::vector<double>& times, double from, double until) {
    std::vector<double> out;
    for (double t : times) {
        if (t >= from && t < until) out.push_back(t);
    }
    return out;
}

std::vector<double> json_times(const json& list) {
    std::vector<double> out;
    if (list.is_array()) {
        for (const auto& v : list) out.push_back(v.get<double>());
    }
    return out;
}

// Where a stretch that should be a steady tone is silent: each silent 10 ms block's start,
// in ms from the start of the stretch.
std::vector<double> silent_block_starts(std::span<const std::int16_t> stretch) {
    std::vector<double> out;
    for (std::size_t at = 0; at + 480 <= stretch.size(); at += 480) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + 480; ++i) sum += static_cast<double>(stretch[i]) * stretch[i];
        if (std::sqrt(sum / 480.0) / 32768.0 < SILENT_BELOW) out.push_back(static_cast<double>(at) / 48.0);
    }
    return out;
}

double ToneBlocks::silent_share() const {
    return blocks == 0 ? 0.0 : static_cast<double>(silent.size()) / static_cast<double>(blocks);
}
double ToneBlocks::off_level_share() const {
    return blocks == 0 ? 0.0 : static_cast<double>(off_level.size()) / static_cast<double>(blocks);
}

ToneBlocks tone_blocks(std::span<const std::int16_t> stretch) {
    ToneBlocks out;
    out.blocks = stretch.size() / 480;
    std::vector<double> rms(out.blocks);
    std::vector<double> sounding;
    for (std::size_t b = 0; b < out.blocks; ++b) {
        double sum = 0.0;
        for (std::size_t i = b * 480; i < (b + 1) * 480; ++i) sum += static_cast<double>(stretch[i]) * stretch[i];
        rms[b] = std::sqrt(sum / 480.0) / 32768.0;
        if (rms[b] >= SILENT_BELOW) sounding.push_back(rms[b]);
    }
    out.level = testing::median(sounding);
    for (std::size_t b = 0; b < out.blocks; ++b) {
        if (rms[b] < SILENT_BELOW) out.silent.push_back(b);
        if (rms[b] < SILENT_BELOW || std::abs(rms[b] - out.level) > OFF_LEVEL_BY * out.level) out.off_level.push_back(b);
    }
    return out;
}

// Onsets in a recording, dated on the wall clock.
std::vector<double> recorded_onsets(const TimedRecorder& recorder) {
    const auto samples = recorder.samples();
    std::vector<double> out;
    for (std::size_t i : onset_indices(samples)) {
        if (auto at = recorder.wall_ms(i)) out.push_back(*at);
    }
    return out;
}

// The remote's bursts in the speaker recording, each labelled with its tone.
std::vector<testing::Onset> recorded_bursts(const TimedRecorder& recorder) {
    const auto samples = recorder.samples();
    std::vector<testing::Onset> out;
    for (std::size_t i : onset_indices(samples)) {
        if (auto at = recorder.wall_ms(i)) out.push_back({*at, testing::tone_label(samples, i, BURST_TONES_HZ)});
    }
    return out;
}

// The first `count` bursts the remote sent from `from` on, labelled by their place in its
// pattern (the test peer's "sent_burst").
std::vector<testing::Onset> sent_bursts(const json& onsets, double from, int count) {
    const auto times = json_times(onsets["sent"]);
    const json& places = onsets["sent_burst"];
    std::vector<testing::Onset> out;
    for (std::size_t k = 0; k < times.size() && out.size() < static_cast<std::size_t>(count); ++k) {
        if (times[k] < from) continue;
        const int place = places.is_array() && k < places.size() ? places[k].get<int>() : -1;
        out.push_back({times[k], place + 1});
    }
    return out;
}

// The share of silent 10 ms blocks in a stretch that should have been a steady tone: the
// silent blocks inside it, and the blocks at its ends before and after the tone.
testing::SilentBlocks steady_tone_gaps(std::span<const std::int16_t> stretch) {
    testing::SilentBlocks inside = testing::silent_blocks(stretch, 480, SILENT_BELOW, ONSET_THRESHOLD);
    const std::size_t all = stretch.size() / 480;
    for (std::size_t k = inside.blocks; k < all; ++k) inside.silent.push_back(k);
    inside.blocks = all;
    return inside;
}

// Pairs bursts sent `period_ms` apart with their onsets at the speaker.
std::vector<OnsetPair> pair_bursts(const std::vector<testing::Onset>& sent, const std::vector<testing::Onset>& heard,
                                   double period_ms) {
    const auto cycle = static_cast<double>(BURST_TONES_HZ.size());
    return testing::pair_onsets(sent, heard, cycle * period_ms - 50.0, cycle / 2.0 * period_ms - 50.0);
}

std::string delays_text(const std::vector<OnsetPair>& pairs) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms()) {
            out << ' ' << *d;
        } else {
            out << " -";
        }
    }
    if (auto drift = steady_drift_ms_per_s(pairs)) {
        out << " (drifting steadily, " << std::showpos << *drift << std::noshowpos
            << " ms per second: a clock running off, not the client's delay; these figures are void)";
    }
    return out.str();
}

Recovery recovery_after_freeze(const std::vector<OnsetPair>& pairs, double frozen_wall, double continued_wall,
                               double period_ms, double observed_s) {
    Recovery r;
    std::vector<double> before;
    for (const auto& p : pairs) {
        if (p.effect_ms && *p.effect_ms < frozen_wall) before.push_back(*p.delay_ms());
    }
    if (before.size() < BASELINE_BURSTS) {
        r.note = "too few bursts before the freeze";
        return r;
    }
    // The delay just before the freeze (it may drift earlier in the call).
    const double baseline = summarise(std::vector<double>(before.end() - BASELINE_BURSTS, before.end())).median;
    r.baseline_ms = baseline;
    // The first burst after the freeze that starts BACK_FOR_BURSTS in a row within
    // BACK_WITHIN_MS of the baseline. (Later moves of a jitter buffer that follows the load
    // are not the freeze's doing.)
    const auto first_run_after_freeze = [&](const std::function<bool(const OnsetPair&)>& good) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i + BACK_FOR_BURSTS <= pairs.size() && !found; ++i) {
            if (pairs[i].effect_ms && *pairs[i].effect_ms < frozen_wall) continue;
            if (std::all_of(pairs.begin() + static_cast<std::ptrdiff_t>(i),
                            pairs.begin() + static_cast<std::ptrdiff_t>(i + BACK_FOR_BURSTS), good)) {
                found = i;
            }
        }
        return found;
    };
    const auto back = first_run_after_freeze([&](const OnsetPair& p) {
        const auto d = p.delay_ms();
        return d && std::abs(*d - baseline) <= BACK_WITHIN_MS;
    });
    // A delay that falls further, below the baseline (which load may have raised before the
    // freeze), is not "back" by the rule above; this says when the freeze's added delay was gone.
    const auto no_higher = first_run_after_freeze([&](const OnsetPair& p) {
        const auto d = p.delay_ms();
        return d && *d - baseline <= BACK_WITHIN_MS;
    });
    char lower_text[64] = "";
    if (no_higher && no_higher != back) {
        std::snprintf(lower_text, sizeof lower_text, ", no higher than +%.0f ms after %.1f s", BACK_WITHIN_MS,
                      std::max(0.0, (*pairs[*no_higher].effect_ms - continued_wall) / 1000.0));
    }
    double worst = 0.0;
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms(); d && p.cause_ms >= frozen_wall - period_ms) worst = std::max(worst, *d - baseline);
    }
    // Where the delay ended up: the median of the last bursts heard.
    const auto all = delays_of(pairs);
    const double last = all.size() >= BASELINE_BURSTS
                            ? summarise(std::vector<double>(all.end() - BASELINE_BURSTS, all.end())).median
                            : baseline;
    char text[240];
    if (!back) {
        std::snprintf(text, sizeof text, "not back within %.0f s (baseline %.1f ms, up to +%.0f ms, at the end %+.0f ms%s)",
                      observed_s, baseline, worst, last - baseline, lower_text);
        r.note = text;
        return r;
    }
    r.seconds = std::max(0.0, (*pairs[*back].effect_ms - continued_wall) / 1000.0);
    std::snprintf(text, sizeof text, "baseline %.1f ms, up to +%.0f ms", baseline, worst);
    r.note = text;
    return r;
}

}  // namespace varnel::bench


