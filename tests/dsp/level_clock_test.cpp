#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dsp/clock.hpp"
#include "dsp/rms.hpp"

namespace varnel {
namespace {

TEST(RmsI16, FullScaleIsOne) {
    struct Case {
        std::string name;
        std::vector<std::int16_t> samples;
        float expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0.0f},
        {"negative_full_scale", {-32768}, 1.0f},
        {"half_scale_alternating", {16384, -16384}, 0.5f},
        {"positive_full_scale", {32767}, 32767.0f / 32768.0f},
        {"silence", std::vector<std::int16_t>(960, 0), 0.0f},
        {"square_wave_quarter", {8192, -8192, 8192, -8192}, 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(rms_i16(c.samples), c.expected);
    }
}

TEST(NowMs, IsSharedMonotonicAndCountsMilliseconds) {
    // Several threads racing on the first use see one clock: every reading is close to the
    // others and none goes backwards within a thread.
    std::vector<std::uint64_t> first(4);
    {
        std::vector<std::thread> threads;  // libc++ before 18 has no std::jthread
        for (std::size_t t = 0; t < first.size(); ++t) {
            threads.emplace_back([&first, t] {
                first[t] = now_ms();
                std::uint64_t prev = first[t];
                for (int i = 0; i < 1000; ++i) {
                    const auto now = now_ms();
                    ASSERT_GE(now, prev);
                    prev = now;
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    const std::uint64_t before = now_ms();
    for (const auto f : first) EXPECT_LE(f, before);

    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(25)) {
        std::this_thread::yield();
    }
    EXPECT_GE(now_ms() - before, 24u);
}

}  // namespace
}  // namespace varnel
