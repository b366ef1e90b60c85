#include "app/blank_line.hpp"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(BlankLine, UnicodeWhiteSpaceOnly) {
    const struct {
        const char* text;
        bool blank;
    } cases[] = {
        {"", true},           {" \t\r\n\v\f", true}, {"\u00a0", true},  {"\u0085\u2028\u2029", true},
        {"\u3000\u205f", true}, {"\u200b", false},   {"x", false},     {" {} ", false},
        {"\u00a0{", false},   {"\ufeff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_blank_line(c.text), c.blank) << c.text;
}

}  // namespace
}  // namespace varnel
