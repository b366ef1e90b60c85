// dc_error_message: which events-channel messages are error messages, and their text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peer/events_channel.hpp"

namespace varnel {
namespace {

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(DcErrorMessage, PicksTheMessageOrTheWholeValue) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::string two_byte = "\xc3\xa9";  // é
    const std::vector<Case> cases = {
        {R"({"type":"error","error":{"message":"boom"}})", "boom"},
        {R"({"type":"error","message":"top"})", "top"},
        {R"({"type":"error","error":{"message":"inner"},"message":"top"})", "inner"},
        // A non-string at /error/message wins over the top-level one: whole value.
        {R"({"type":"error","error":{"message":5},"message":"top"})",
         R"({"error":{"message":5},"message":"top","type":"error"})"},
        {R"({"type":"error","message":null})", R"({"message":null,"type":"error"})"},
        {R"({"type":"error","error":"plain"})", R"({"error":"plain","type":"error"})"},
        {R"({"type":"error","error":["message"],"message":"top"})", "top"},
        {R"(  {"z":1, "type":"error", "a":[1, 2.5, true]}  )",
         R"({"a":[1,2.5,true],"type":"error","z":1})"},
        {R"({"type":"error","k":1,"k":2})", R"({"k":2,"type":"error"})"},
        {"{\"type\":\"error\",\"message\":\"caf\\u00e9 \\\"q\\\"\"}", "caf\xc3\xa9 \"q\""},
        {R"({"type":"error","message":")" + std::string(5000, 'a') + "\"}", std::string(2000, 'a')},
        {R"({"type":"error","message":")" + repeat(two_byte, 2000) + "\"}", repeat(two_byte, 2000)},
        {R"({"type":"error","message":")" + repeat(two_byte, 2001) + "\"}", repeat(two_byte, 2000)},
        // Not error messages.
        {R"({"type":"Error","message":"x"})", std::nullopt},
        {R"({"type":"error ","message":"x"})", std::nullopt},
        {R"({"type":["error"],"message":"x"})", std::nullopt},
        {R"({"message":"x"})", std::nullopt},
        {R"({"type":"response.done"})", std::nullopt},
        {R"(["error"])", std::nullopt},
        {R"("error")", std::nullopt},
        {R"({"type":"error"} x)", std::nullopt},
        {R"({"type":"error",})", std::nullopt},
        {"", std::nullopt},
        {repeat("[", 129) + repeat("]", 129), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dc_error_message(c.text), c.expected) << c.text.substr(0, 120);
    }
}

}  // namespace
}  // namespace varnel
