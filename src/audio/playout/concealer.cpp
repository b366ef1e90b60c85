#include "audio/playout/concealer.hpp"

#include <algorithm>
#include <cmath>

#include "audio/playout/time_stretch.hpp"

namespace varnel {

namespace {
// Two of the longest pitch periods: enough to find the period and repeat it.
constexpr std::size_t HISTORY_SAMPLES = 2 * MAX_PERIOD_SAMPLES;
constexpr std::size_t SAMPLES_PER_10_MS = 480;
// A sound this little like itself one period on is not repeated at all, only faded.
constexpr double NOT_PERIODIC = 0.3;
}  // namespace

Concealer::Concealer() : history_(HISTORY_SAMPLES), period_(MAX_PERIOD_SAMPLES) {}

void Concealer::reset() {
    history_size_ = 0;
    fresh_ = true;
    run_ = Run{};
}

void Concealer::note_played(std::span<const std::int16_t> samples) {
    fresh_ = true;
    if (samples.size() >= history_.size()) {
        std::copy(samples.end() - static_cast<std::ptrdiff_t>(history_.size()), samples.end(), history_.begin());
        history_size_ = history_.size();
        return;
    }
    const std::size_t keep = std::min(history_size_, history_.size() - samples.size());
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(history_size_ - keep),
              history_.begin() + static_cast<std::ptrdiff_t>(history_size_), history_.begin());
    std::copy(samples.begin(), samples.end(), history_.begin() + static_cast<std::ptrdiff_t>(keep));
    history_size_ = keep + samples.size();
}

// The period to repeat: the best self-match of the history, and how fast to fade it. The
// gain per 10 ms is the square of that match: a tone (0.99+) keeps its level for the longest
// concealment, voiced speech (0.8 to 0.9) halves within 20 to 40 ms.
void Concealer::start_run() {
    fresh_ = false;
    run_ = Run{};
    if (history_size_ < 2 * MIN_PERIOD_SAMPLES) return;
    const std::span<const std::int16_t> history(history_.data(), history_size_);
    const PeriodMatch match = find_period(history);
    double similarity = match.correlation;
    std::size_t lag = match.lag;
    if (lag == 0 || similarity < NOT_PERIODIC) {
        lag = std::min(MAX_PERIOD_SAMPLES, history_size_);
        similarity = 0.0;
    }
    std::copy(history.end() - static_cast<std::ptrdiff_t>(lag), history.end(), period_.begin());
    run_.lag = lag;
    const double per_10_ms = std::clamp(similarity, 0.0, 1.0) * std::clamp(similarity, 0.0, 1.0);
    run_.decay = static_cast<float>(std::pow(std::max(per_10_ms, 1e-4), 1.0 / static_cast<double>(SAMPLES_PER_10_MS)));
}

void Concealer::generate(Run& run, const std::vector<std::int16_t>& period, std::span<std::int16_t> out) {
    if (run.lag == 0) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    for (std::int16_t& s : out) {
        s = static_cast<std::int16_t>(std::lround(static_cast<float>(period[run.phase]) * run.gain));
        run.phase = run.phase + 1 == run.lag ? 0 : run.phase + 1;
        if (++run.produced > run.lag) run.gain *= run.decay;
    }
}

void Concealer::conceal(std::span<std::int16_t> out) {
    if (fresh_) start_run();
    generate(run_, period_, out);
}

void Concealer::continuation(std::span<std::int16_t> out) const {
    Run run = run_;
    if (fresh_) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    generate(run, period_, out);
}

}  // namespace varnel
