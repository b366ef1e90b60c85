#include "protocol/event.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "protocol/float_text.hpp"

namespace varnel {
namespace {

TEST(ToLine, RendersEveryKindAsOneCompactLine) {
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float INF = std::numeric_limits<float>::infinity();
    const struct {
        Event event;
        std::string line;
    } cases[] = {
        {EventReady{}, R"({"type":"ready"})"},
        {EventLevels{0.0123F, 0.0F}, R"({"type":"levels","in":0.0123,"out":0.0})"},
        {EventLevels{NaN, 1.0F}, R"({"type":"levels","in":null,"out":1.0})"},
        {EventLevels{INF, -INF}, R"({"type":"levels","in":null,"out":null})"},
        {EventPhase{Phase::speaking}, R"({"type":"phase","phase":"speaking"})"},
        {EventPhase{Phase::listening}, R"({"type":"phase","phase":"listening"})"},
        {EventDropped{3}, R"({"type":"dropped","frames":3})"},
        {EventDropped{UINT64_MAX}, R"({"type":"dropped","frames":18446744073709551615})"},
        {EventOffer{"v=0\r\no=- 1 IN IP4 0.0.0.0\r\n"},
         R"({"type":"offer","sdp":"v=0\r\no=- 1 IN IP4 0.0.0.0\r\n"})"},
        {EventError{"say \"hi\"\nvoil\xC3\xA0 \\"},
         "{\"type\":\"error\",\"message\":\"say \\\"hi\\\"\\nvoil\xC3\xA0 \\\\\"}"},
        {EventDcError{std::string("\b\f\t\x01\x1f\x7f/\0", 8)},
         R"({"type":"dc_error","message":"\b\f\t\u0001\u001f)" "\x7f" R"(/\u0000"})"},
        // Bytes that are not UTF-8 cannot reach the parent: they become U+FFFD.
        {EventError{"a\xFF" "b\xE2\x82"}, "{\"type\":\"error\",\"message\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_line(c.event), c.line);
    }
}

// The reasons are wire words the parent matches on: each spelled exactly.
TEST(ToLine, ClosedSpellsEveryReason) {
    const struct {
        CloseReason reason;
        std::string line;
    } cases[] = {
        {CloseReason::stop, R"({"type":"closed","reason":"stop"})"},
        {CloseReason::stdin_eof, R"({"type":"closed","reason":"stdin_eof"})"},
        {CloseReason::answer_rejected, R"({"type":"closed","reason":"answer_rejected"})"},
        {CloseReason::peer_failed, R"({"type":"closed","reason":"peer_failed"})"},
        {CloseReason::peer_closed, R"({"type":"closed","reason":"peer_closed"})"},
        {CloseReason::codec_error, R"({"type":"closed","reason":"codec_error"})"},
        {CloseReason::audio_error, R"({"type":"closed","reason":"audio_error"})"},
        {CloseReason::peer_error, R"({"type":"closed","reason":"peer_error"})"},
        {CloseReason::offer_error, R"({"type":"closed","reason":"offer_error"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_line(EventClosed{c.reason}), c.line);
    }
}

TEST(FloatText, ShortestDigitsPlainOrExponent) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.0F, "0.0"},
        {-0.0F, "-0.0"},
        {1.0F, "1.0"},
        {0.25F, "0.25"},
        {0.0123F, "0.0123"},
        {0.1F, "0.1"},
        {-0.5F, "-0.5"},
        {123456.7F, "123456.7"},
        {16777216.0F, "16777216.0"},
        {1e12F, "1000000000000.0"},
        {1e-6F, "0.000001"},
        {3e-6F, "0.000003"},
        {9.99e-7F, "9.99e-7"},
        {1e-7F, "1e-7"},
        {2.5e-7F, "2.5e-7"},
        {1e13F, "1e+13"},
        {1.5e13F, "1.5e+13"},
        {-1e20F, "-1e+20"},
        {FLT_MAX, "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text) << c.value;
    }
    EXPECT_EQ(float_text(1e300), "1e+300");
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(float_text(4503599627370497.0), "4.503599627370497e+15");
}

// Every printed level must read back as the very same float.
TEST(FloatText, ReadsBackExactlyAcrossTheRange) {
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFULL; bits += 40503) {
        float value = 0;
        const auto raw = static_cast<std::uint32_t>(bits);
        std::memcpy(&value, &raw, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = float_text(value);
        const float back = std::strtof(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text << " bits " << raw;
    }
}

}  // namespace
}  // namespace varnel
