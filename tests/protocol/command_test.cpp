#include "protocol/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace varnel {
namespace {

std::string show(const Command& command) {
    struct {
        std::string operator()(const CommandOffer&) const { return "Offer"; }
        std::string operator()(const CommandStop&) const { return "Stop"; }
        std::string operator()(const CommandAnswer& a) const { return "Answer(" + a.sdp + ")"; }
        std::string operator()(const CommandMute& m) const {
            return m.on ? "Mute(true)" : "Mute(false)";
        }
    } visitor;
    return std::visit(visitor, command);
}

struct Case {
    std::string text;
    std::variant<Command, std::string> expected;  // a command, or the whole error text
};

const std::string UNKNOWN_OFFER =
    "invalid command: unknown variant `Offer`, expected one of `offer`, `answer`, `mute`, `stop`";

std::string nested(std::string_view head, int depth, std::string_view tail) {
    return std::string(head) + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + std::string(tail);
}

TEST(ParseCommand, TableOfLines) {
    const Case cases[] = {
        // Accepted commands; other members are ignored whatever they hold.
        {R"({"type":"offer"})", CommandOffer{}},
        {R"({"type":"offer","id":7})", CommandOffer{}},
        {R"({"id":7,"type":"stop"})", CommandStop{}},
        {" \t{ \"type\" : \"stop\" } \r\t ", CommandStop{}},
        {R"({"type":"answer","sdp":""})", CommandAnswer{""}},
        {R"({"type":"answer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})",
         CommandAnswer{"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}},
        {R"({"sdp":"x","extra":{"a":[1,-2.5e3,{"b":null}]},"type":"answer"})", CommandAnswer{"x"}},
        {R"({"type":"answer","sdp":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/"})",
         CommandAnswer{"caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ /"}},
        {R"({"type":"mute","on":false})", CommandMute{false}},
        {R"({"on":true,"type":"mute"})", CommandMute{true}},
        {R"({"type":"mute","on":true,"sdp":5,"sdp":6})", CommandMute{true}},
        {R"({"type":"offer","sdp":1,"sdp":2,"on":"x"})", CommandOffer{}},
        {R"({"typ\u0065":"\u0073top"})", CommandStop{}},
        {nested(R"({"type":"offer","x":)", 127, "}"), CommandOffer{}},

        // The "type" member, reported right where its value ends.
        {R"({"type":"Offer"})", UNKNOWN_OFFER + " at line 1 column 15"},
        {R"({"type":"Offer","x":@})", UNKNOWN_OFFER + " at line 1 column 15"},
        {R"({"type":"a\"b"})",
         "invalid command: unknown variant `a\"b`, expected one of `offer`, `answer`, `mute`, "
         "`stop` at line 1 column 14"},
        {R"({"type":5})",
         "invalid command: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})",
         "invalid command: invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":["offer"]})",
         "invalid command: invalid type: sequence, expected variant identifier at line 1 column 17"},
        {R"({"type":{}})",
         "invalid command: invalid type: map, expected variant identifier at line 1 column 10"},
        {R"({"type":"offer","type":"offer"})",
         "invalid command: duplicate field `type` at line 1 column 30"},

        // Missing type and the variant's own member, reported at the closing brace.
        {"{}", "invalid command: missing field `type` at line 1 column 2"},
        {R"({"id":1})", "invalid command: missing field `type` at line 1 column 8"},
        {R"({"type":"answer"})", "invalid command: missing field `sdp` at line 1 column 17"},
        {R"({"type":"answer","sdp":5})",
         "invalid command: invalid type: integer `5`, expected a string at line 1 column 25"},
        {R"({"sdp":5,"type":"answer"})",
         "invalid command: invalid type: integer `5`, expected a string at line 1 column 25"},
        {R"({"type":"answer","sdp":"a","sdp":"b"})",
         "invalid command: duplicate field `sdp` at line 1 column 37"},
        {R"({"type":"answer","sdp":null,"sdp":"b"})",
         "invalid command: invalid type: null, expected a string at line 1 column 38"},
        {R"({"type":"mute"})", "invalid command: missing field `on` at line 1 column 15"},
        {R"({"type":"mute","on":"true"})",
         "invalid command: invalid type: string \"true\", expected a boolean at line 1 column 27"},
        {R"({"type":"mute","on":"x\"y\n"})",
         "invalid command: invalid type: string \"x\\\"y\\n\", expected a boolean at line 1 "
         "column 29"},
        {R"({"type":"mute","on":1})",
         "invalid command: invalid type: integer `1`, expected a boolean at line 1 column 22"},
        {R"({"type":"mute","on":false,"on":true})",
         "invalid command: duplicate field `on` at line 1 column 36"},

        // Not an object: the found value, at its last byte. Arrays are refused too.
        {"5", "invalid command: invalid type: integer `5`, expected internally tagged enum "
              "Command at line 1 column 1"},
        {"5 x", "invalid command: invalid type: integer `5`, expected internally tagged enum "
                "Command at line 1 column 1"},
        {"   -12", "invalid command: invalid type: integer `-12`, expected internally tagged "
                   "enum Command at line 1 column 6"},
        {"1.5", "invalid command: invalid type: floating point `1.5`, expected internally "
                "tagged enum Command at line 1 column 3"},
        {"2.0", "invalid command: invalid type: floating point `2.0`, expected internally "
                "tagged enum Command at line 1 column 3"},
        {"1e300", "invalid command: invalid type: floating point `1e+300`, expected internally "
                  "tagged enum Command at line 1 column 5"},
        {"-0", "invalid command: invalid type: floating point `-0.0`, expected internally "
               "tagged enum Command at line 1 column 2"},
        {"null", "invalid command: invalid type: null, expected internally tagged enum Command "
                 "at line 1 column 4"},
        {"true", "invalid command: invalid type: boolean `true`, expected internally tagged "
                 "enum Command at line 1 column 4"},
        {R"("offer")", "invalid command: invalid type: string \"offer\", expected internally "
                       "tagged enum Command at line 1 column 7"},
        {R"(["offer"])", "invalid command: invalid type: sequence, expected internally tagged "
                         "enum Command at line 1 column 9"},

        // Trailing characters, only after a valid command.
        {R"({"type":"offer"} x)", "invalid command: trailing characters at line 1 column 18"},
        {R"({"type":"answer","sdp":"a"}{"type":"stop"})",
         "invalid command: trailing characters at line 1 column 28"},

        // Syntax errors, where they occur, in ignored members too.
        {R"({"x":@,"type":"Offer"})", "invalid command: expected value at line 1 column 6"},
        {"{", "invalid command: EOF while parsing an object at line 1 column 1"},
        {R"({"type":"offer")", "invalid command: EOF while parsing an object at line 1 column 15"},
        {R"({"type":"offer",})", "invalid command: trailing comma at line 1 column 17"},
        {R"({"type" "offer"})", "invalid command: expected `:` at line 1 column 9"},
        {R"({type:"offer"})", "invalid command: key must be a string at line 1 column 2"},
        {R"({"type":"offer" "x":1})", "invalid command: expected `,` or `}` at line 1 column 17"},
        {R"({"type":"offer","x":[1 2]})",
         "invalid command: expected `,` or `]` at line 1 column 24"},
        {R"({"type":"offer","x":[1,]})", "invalid command: trailing comma at line 1 column 24"},
        {R"({"type":"offer","x":tru})", "invalid command: expected ident at line 1 column 24"},
        {R"({"type":"offer","x":01})", "invalid command: invalid number at line 1 column 22"},
        {R"({"type":"offer","x":-})", "invalid command: invalid number at line 1 column 22"},
        {R"({"type":"offer","x":1.})", "invalid command: invalid number at line 1 column 23"},
        {R"({"type":"offer","x":1e400})",
         "invalid command: number out of range at line 1 column 25"},
        {R"({"type":"offer","x":"\q"})", "invalid command: invalid escape at line 1 column 23"},
        {R"({"type":"offer","x":"\u12g4"})",
         "invalid command: invalid escape at line 1 column 26"},
        {"{\"type\":\"offer\",\"x\":\"a\tb\"}",
         "invalid command: control character (\\u0000-\\u001F) found while parsing a string at "
         "line 1 column 23"},
        {R"({"type":"offer","x":"\ud800"})",
         "invalid command: lone leading surrogate in hex escape at line 1 column 28"},
        {R"({"type":"offer","x":"\ud800\u0041"})",
         "invalid command: lone leading surrogate in hex escape at line 1 column 33"},
        {R"({"type":"offer","x":"\udc00"})",
         "invalid command: invalid unicode code point at line 1 column 27"},
        {R"({"type":"offer","x":"abc)", "invalid command: EOF while parsing a string at line 1 column 24"},
        {R"({"type":"offer","x":)", "invalid command: EOF while parsing a value at line 1 column 20"},
        {R"({"type":"offer","x":[)", "invalid command: EOF while parsing a list at line 1 column 21"},
        {R"({"type":"offer","x":[1,)", "invalid command: EOF while parsing a value at line 1 column 23"},
        {"\xC2\xA0{\"type\":\"offer\"}", "invalid command: expected value at line 1 column 1"},

        // Nesting: the top-level object is level 1; level 129 is refused where it opens.
        {nested(R"({"type":"offer","x":)", 128, "}"),
         "invalid command: recursion limit exceeded at line 1 column 148"},
        {nested(R"({"type":)", 128, "}"),
         "invalid command: recursion limit exceeded at line 1 column 136"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size() > 200 ? c.text.substr(0, 200) + "..." : c.text);
        const Result<Command> result = parse_command(c.text);
        if (const auto* expected = std::get_if<Command>(&c.expected)) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(show(result.value()), show(*expected));
        } else {
            ASSERT_FALSE(result.ok()) << show(result.value());
            EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
        }
    }
}

}  // namespace
}  // namespace varnel
