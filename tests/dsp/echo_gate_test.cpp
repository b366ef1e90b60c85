#include "dsp/echo_gate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace varnel {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

EchoGate session_gate() { return EchoGate(300, 0.01f, 0.12f); }

TEST(EchoGate, NeverHeardLetsEverythingThrough) {
    const EchoGate gate = session_gate();
    for (const float level : {0.0f, 0.5f, NaN}) {
        EXPECT_FALSE(gate.speaking(0));
        EXPECT_TRUE(gate.allow_mic(0, level));
        EXPECT_TRUE(gate.allow_mic(1000000, level));
    }
}

TEST(EchoGate, HoldsAfterRemoteIsHeard) {
    struct Check {
        std::uint64_t now;
        float mic;
        bool speaking;
        bool allow;
    };
    // Heard at 1000; the hold covers 1000..1299.
    const std::vector<Check> checks = {
        {1000, 0.0f, true, false},  {1299, 0.12f, true, false}, {1299, 0.13f, true, true},
        {1299, NaN, true, false},   {1300, 0.0f, false, true},  {5000, 0.0f, false, true},
        {900, 0.0f, true, false},  // a clock reading before the note counts as no time elapsed
    };
    EchoGate gate = session_gate();
    gate.note_remote_level(1000, 0.02f);
    for (const Check& c : checks) {
        SCOPED_TRACE(std::to_string(c.now) + " mic " + std::to_string(c.mic));
        EXPECT_EQ(gate.speaking(c.now), c.speaking);
        EXPECT_EQ(gate.allow_mic(c.now, c.mic), c.allow);
    }
}

TEST(EchoGate, OnlyLevelsStrictlyAboveThresholdCountAsHeard) {
    struct Case {
        float level;
        bool heard;
    };
    for (const Case c : {Case{0.01f, false}, Case{0.0f, false}, Case{NaN, false}, Case{0.0101f, true}}) {
        SCOPED_TRACE(c.level);
        EchoGate gate = session_gate();
        gate.note_remote_level(1000, 0.02f);
        gate.note_remote_level(2000, c.level);
        EXPECT_EQ(gate.last_remote_ms(), c.heard ? 2000u : 1000u);
        EXPECT_EQ(gate.speaking(2100), c.heard);
    }
}

}  // namespace
}  // namespace varnel
