#include "dsp/linear_resampler.hpp"

#include <cmath>
#include <string>

namespace varnel {

Result<LinearResampler> LinearResampler::create(std::uint32_t input_rate,
                                                std::uint32_t output_rate) {
    const double step = static_cast<double>(input_rate) / static_cast<double>(output_rate);
    // A zero rate gives a step of 0, infinity or NaN; process() would then never advance.
    if (!std::isfinite(step) || !(step > 0.0)) {
        return make_error("resampler rates must be positive, got " + std::to_string(input_rate) +
                          " Hz to " + std::to_string(output_rate) + " Hz");
    }
    return LinearResampler(step);
}

void LinearResampler::process(std::span<const float> input, std::vector<float>& out) {
    const std::size_t n = input.size();
    if (n == 0) return;
    // Points x[0] = last_, x[k] = input[k - 1]; an output sample lies between x[i] and x[i + 1].
    // pos_ never goes negative (it is re-based only after passing n), so truncation is floor.
    auto index_of = [](double pos) { return pos > 0.0 ? static_cast<std::size_t>(pos) : std::size_t{0}; };
    auto emit = [&](float a, float b, std::size_t i) {
        const auto frac = static_cast<float>(pos_ - static_cast<double>(i));
        out.push_back((b - a) * frac + a);
        pos_ += step_;
    };
    std::size_t i = index_of(pos_);
    // Between the carried-over sample and the block's first sample.
    while (i == 0) {
        emit(last_, input[0], 0);
        i = index_of(pos_);
    }
    while (i < n) {
        emit(input[i - 1], input[i], i);
        i = index_of(pos_);
    }
    pos_ -= static_cast<double>(n);
    last_ = input[n - 1];
}

}  // namespace varnel
