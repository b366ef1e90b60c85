#include "protocol/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace varnel {
namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each text parses to the JSON whose compact form is `dump`, or fails with `error`.
TEST(ParseJson, WholeValuesAndTheirErrors) {
    const struct {
        std::string text;
        std::string dump;
        std::string error;
    } cases[] = {
        {R"({"a":1,"b":{"c":2},"a":3})", R"({"a":3,"b":{"c":2}})", ""},
        {R"({"a":{"b":1},"a":{"c":2}})", R"({"a":{"c":2}})", ""},
        {" \r\n\t[1, -2, 1.5, \"x\", true, false, null, {}, []] \n",
         R"([1,-2,1.5,"x",true,false,null,{},[]])", ""},
        {R"("\u00e9\n\/\ud83d\ude00\u0000")", "\"\xC3\xA9\\n/\xF0\x9F\x98\x80\\u0000\"", ""},
        {"18446744073709551615", "18446744073709551615", ""},
        {"-9223372036854775808", "-9223372036854775808", ""},
        {"1e-400", "0.0", ""},
        {"-1e-400", "-0.0", ""},
        {nested_arrays(128), nested_arrays(128), ""},
        {"", "", "EOF while parsing a value at line 1 column 1"},
        {"   ", "", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1} x)", "", "trailing characters at line 1 column 9"},
        {nested_arrays(129), "", "recursion limit exceeded at line 1 column 129"},
        {"1e400", "", "number out of range at line 1 column 5"},
        {"{\n  \"a\": tru\n}", "", "expected ident at line 2 column 11"},
        {"[1,\n2,\n]", "", "trailing comma at line 3 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const Result<nlohmann::json> result = parse_json(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result->dump(), c.dump);
        } else {
            ASSERT_FALSE(result.ok()) << result->dump();
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// A number with a fraction or an exponent reads as the double nearest to it, to the last bit;
// one too large for a double is refused at its last character.
TEST(ParseJson, FloatingNumbersReadAsTheNearestDouble) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"0.1", 0x1.999999999999ap-4},
        {"-2.5E-3", -0x1.47ae147ae147bp-9},
        {"9007199254740993.0", 0x1p53},  // halfway between two doubles: to the even one
        {"9007199254740995.0", 0x1.0000000000002p53},
        {"0.30000000000000000000000000000000000000000000000000000001", 0x1.3333333333333p-2},
        {"1.7976931348623158e308", 0x1.fffffffffffffp1023},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},  // subnormal
        {"1e-310", 0x0.012688b70e62bp-1022},
        {"2.4703282292062328e-324", 0x0.0000000000001p-1022},  // rounds up to the smallest
        {"2.4703282292062327e-324", 0.0},                      // rounds down to zero
        {"18446744073709551616", 0x1p64},
    };
    for (const auto& c : cases) {
        const Result<nlohmann::json> result = parse_json(std::string("[") + c.text + "]");
        ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
        EXPECT_EQ(result.value()[0].get<double>(), c.value) << c.text;
    }
    const Result<nlohmann::json> too_large = parse_json("[1.7976931348623159e308]");
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "number out of range at line 1 column 23");
}

TEST(ParseJson, IntegersStayIntegersOnlyWhenTheyFit) {
    const struct {
        const char* text;
        nlohmann::json::value_t type;
    } cases[] = {
        {"0", nlohmann::json::value_t::number_unsigned},
        {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
        {"18446744073709551616", nlohmann::json::value_t::number_float},
        {"-1", nlohmann::json::value_t::number_integer},
        {"-9223372036854775808", nlohmann::json::value_t::number_integer},
        {"-9223372036854775809", nlohmann::json::value_t::number_float},
        {"-0", nlohmann::json::value_t::number_float},
        {"1.0", nlohmann::json::value_t::number_float},
        {"1E2", nlohmann::json::value_t::number_float},
    };
    for (const auto& c : cases) {
        const Result<nlohmann::json> result = parse_json(c.text);
        ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
        EXPECT_EQ(result->type(), c.type) << c.text;
    }
    EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
}

}  // namespace
}  // namespace varnel
