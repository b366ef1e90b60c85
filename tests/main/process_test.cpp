// The real binary, driven through its standard input and output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "subprocess.hpp"
#include "test_paths.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::string binary() { return helper_binary(); }

struct Outcome {
    int status;
    std::vector<std::string> out;
    std::string err;
};

// Runs the binary with the given arguments and standard input, then closes its input.
Outcome run_with(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), binary());
    Subprocess p(args);
    p.write(input);
    p.close_stdin();
    while (p.read_line(30s)) {
    }
    auto status = p.wait(30s);
    return {status.value_or(-1), p.stdout_lines(), p.stderr_text()};
}

TEST(Process, Flags) {
    const std::string help =
        "varnel-live: audio/WebRTC helper for Varnel Live.\n"
        "Speaks JSONL on stdin/stdout; see README.md.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, {"varnel-live: audio/WebRTC helper for Varnel Live.", "Speaks JSONL on stdin/stdout; see README.md."}, ""},
        {{"--help", "--bogus"}, 0, {"varnel-live: audio/WebRTC helper for Varnel Live.", "Speaks JSONL on stdin/stdout; see README.md."}, ""},
        {{"-V"}, 0, {"varnel-live " VARNEL_VERSION}, ""},
        {{"--version"}, 0, {"varnel-live " VARNEL_VERSION}, ""},
        {{"-x"}, 2, {}, "varnel-live: unknown argument -x\n"},
        {{""}, 2, {}, "varnel-live: unknown argument \n"},
        {{"--HELP"}, 2, {}, "varnel-live: unknown argument --HELP\n"},
        {{"-hV"}, 2, {}, "varnel-live: unknown argument -hV\n"},
    };
    // The project's version, as major.minor.patch.
    EXPECT_THAT(VARNEL_VERSION, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto outcome = run_with(c.args, "");
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(Process, InputAlreadyAtItsEnd) {
    auto outcome = run_with({}, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, ElementsAre(R"({"type":"closed","reason":"stdin_eof"})"));
    EXPECT_EQ(outcome.err, "");
}

TEST(Process, LinesAndTheirLimits) {
    // Exactly 65536 content bytes: a valid command padded with an ignored member.
    std::string exact = R"({"type":"mute","on":true,"pad":")";
    exact += std::string(65536 - exact.size() - 2, 'a') + "\"}";
    ASSERT_EQ(exact.size(), 65536u);
    std::string too_long = std::string(65537, ' ');

    std::string input;
    input += exact + "\n";
    input += too_long + "\n";
    input += "{\"type\":\"\xFF\"}\r\n";                  // invalid UTF-8, CR LF ending
    input += "\r\n   \n";                                   // blank lines
    input += "{\"type\":\"answer\",\"sdp\":\"a\\r\\nb\"}\r\n";  // answer before offer
    input += "{\"type\":\"stop\"}\r\r\n";
    input += "{\"type\":\"offer\"}\n";  // never read: the session is over

    auto outcome = run_with({}, input);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out,
                ElementsAre(R"({"type":"error","message":"stdin line exceeds 65536 bytes; ignored"})",
                            "{\"type\":\"error\",\"message\":\"invalid command: unknown variant `\xEF\xBF\xBD`, "
                            "expected one of `offer`, `answer`, `mute`, `stop` at line 1 column 13\"}",
                            R"({"type":"error","message":"answer before offer"})",
                            R"({"type":"closed","reason":"stop"})"));
}

TEST(Process, ParentClosingStdoutNeitherKillsNorHangs) {
    Subprocess p({binary()}, Subprocess::Options{{}, /*close_stdout_read_end=*/true});
    for (int i = 0; i < 200; ++i) p.write("not json\n");
    p.write("{\"type\":\"stop\"}\n");
    auto status = p.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the helper hung";
    EXPECT_EQ(*status, 0) << "died of a signal or failed";
    EXPECT_EQ(p.stderr_text(), "");
}

TEST(Process, EventsQueuedBeforeTheEndAreAllWritten) {
    std::string input;
    for (int i = 0; i < 2000; ++i) input += "[]\n";
    auto outcome = run_with({}, input);
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.out.size(), 2001u);
    EXPECT_EQ(outcome.out.back(), R"({"type":"closed","reason":"stdin_eof"})");
}

}  // namespace
}  // namespace varnel::testing
