#include "dsp/linear_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace varnel {
namespace {

using Block = std::vector<float>;

LinearResampler make(std::uint32_t in, std::uint32_t out) {
    auto r = LinearResampler::create(in, out);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

TEST(LinearResampler, ConvertsBlocksAndCarriesState) {
    struct Case {
        std::string name;
        std::uint32_t in_rate, out_rate;
        std::vector<Block> blocks;
        std::vector<Block> outputs;
        double pos;
        float last;
    };
    const std::vector<Case> cases = {
        {"step_0_5_upsamples", 24000, 48000, {{1, 1}}, {{0, 0.5f, 1, 1}}, 0.0, 1},
        {"step_1_delays_by_one", 48000, 48000, {{1, 2, 3}, {4}}, {{0, 1, 2}, {3}}, 0.0, 4},
        {"step_2_picks", 96000, 48000, {{1, 2, 3, 4}}, {{0, 2}}, 0.0, 4},
        {"empty_block_changes_nothing", 48000, 48000, {{5}, {}}, {{0}, {}}, 0.0, 5},
        {"step_2_phase_over_one_sample_blocks", 96000, 48000, {{1}, {2}, {3}}, {{0}, {}, {2}}, 1.0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make(c.in_rate, c.out_rate);
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            Block out;
            r.process(c.blocks[b], out);
            EXPECT_EQ(out, c.outputs[b]) << "block " << b;
        }
        EXPECT_DOUBLE_EQ(r.pos(), c.pos);
        EXPECT_EQ(r.last(), c.last);
    }
}

TEST(LinearResampler, OutputDoesNotDependOnBlockSplit) {
    struct Case {
        std::uint32_t in_rate, out_rate;
    };
    for (const Case c : {Case{44100, 48000}, Case{48000, 44100}, Case{16000, 48000}, Case{96000, 48000}}) {
        SCOPED_TRACE(std::to_string(c.in_rate) + "->" + std::to_string(c.out_rate));
        Block signal(c.in_rate / 10);  // 100 ms
        for (std::size_t i = 0; i < signal.size(); ++i) {
            signal[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / c.in_rate));
        }
        auto whole = make(c.in_rate, c.out_rate);
        Block expected;
        whole.process(signal, expected);

        auto split = make(c.in_rate, c.out_rate);
        Block got;
        std::size_t at = 0;
        for (std::size_t len = 1; at < signal.size(); len = len * 7 % 301 + 1) {
            const std::size_t n = std::min(len, signal.size() - at);
            split.process(std::span<const float>(signal).subspan(at, n), got);
            at += n;
        }
        // Rounding of the carried phase may move an output sample across a block boundary by
        // at most one; the values agree to float precision.
        ASSERT_NEAR(static_cast<double>(got.size()), static_cast<double>(expected.size()), 1.0);
        const double ideal = static_cast<double>(signal.size()) * c.out_rate / c.in_rate;
        EXPECT_NEAR(static_cast<double>(expected.size()), ideal, 1.0);
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
            ASSERT_NEAR(got[i], expected[i], 1e-4) << "sample " << i;
        }
    }
}

TEST(LinearResampler, RefusesRatesThatCannotAdvance) {
    struct Case {
        std::uint32_t in_rate, out_rate;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, 48000, "resampler rates must be positive, got 0 Hz to 48000 Hz"},
        {44100, 0, "resampler rates must be positive, got 44100 Hz to 0 Hz"},
        {0, 0, "resampler rates must be positive, got 0 Hz to 0 Hz"},
    };
    for (const auto& c : cases) {
        const auto r = LinearResampler::create(c.in_rate, c.out_rate);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

}  // namespace
}  // namespace varnel
