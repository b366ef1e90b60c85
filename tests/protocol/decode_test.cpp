#include "protocol/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(Decode, SubstitutesMaximalSubpartsAndDropsTrailingCarriageReturns) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"offer\r\r", "offer"},
        {"\r\r", ""},
        {"a\rb\r", "a\rb"},
        {"\xFF" "A", FFFD "A"},
        {"\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"\xC3", FFFD},                                   // truncated at the end
        {"\xE2\x82" "A", FFFD "A"},                       // truncated, then ASCII
        {"\xE1\x80\x41", FFFD "A"},
        {"\xF1\x80\x80" "A", FFFD "A"},
        {"\xF0\x80", FFFD FFFD},                          // F0 needs 90..BF next
        {"\xE0\x9F\x80", FFFD FFFD FFFD},                 // overlong three-byte form
        {"\xC0\x80", FFFD FFFD},                          // overlong NUL
        {"\xED\xA0\x80", FFFD FFFD FFFD},                 // surrogate D800
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},        // above U+10FFFF
        {"\xF5\x80", FFFD FFFD},
        {"\x80\xBF", FFFD FFFD},                          // lone continuation bytes
        {"a\xF0\x9F\x98\r", "a" FFFD},                    // cut sequence, then CR stripped
        {"\xFF\r\r", FFFD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.text) << testing::PrintToString(c.bytes);
        const std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(decode(std::span<const std::uint8_t>(raw)), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), decode(c.bytes + "x") == c.bytes + "x");
    }
}

}  // namespace
}  // namespace varnel
