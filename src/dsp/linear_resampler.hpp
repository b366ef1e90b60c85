// LinearResampler: stateful linear-interpolation rate converter for mono float blocks.
// The fractional phase and the last input sample carry from block to block, so the output
// does not depend on how the input is split. No anti-aliasing filter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace varnel {

class LinearResampler {
public:
    // Refuses rates that would give a non-positive or non-finite step (process would never end).
    static Result<LinearResampler> create(std::uint32_t input_rate, std::uint32_t output_rate);

    // Appends the converted block to out; an empty block changes nothing.
    void process(std::span<const float> input, std::vector<float>& out);

    double step() const { return step_; }
    double pos() const { return pos_; }
    float last() const { return last_; }

private:
    explicit LinearResampler(double step) : step_(step) {}
    double step_;
    double pos_ = 0.0;
    float last_ = 0.0f;
};

}  // namespace varnel
