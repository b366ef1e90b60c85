#include "protocol/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace varnel {
namespace {

std::string show(const Input& input) {
    if (const auto* line = std::get_if<InputLine>(&input)) {
        return "Line(" + (line->text.size() > 40 ? std::to_string(line->text.size()) + " bytes"
                                                 : line->text) + ")";
    }
    return std::holds_alternative<InputTooLong>(input) ? "TooLong" : "Eof";
}

// Reads items up to and including Eof (or an error, shown as "Error(...)").
std::vector<std::string> read_all(ByteSource& source, std::size_t max_bytes) {
    std::vector<std::string> items;
    for (int guard = 0; guard < 1000; ++guard) {
        Result<Input> item = read_bounded_line(source, max_bytes);
        if (!item) {
            items.push_back("Error(" + item.error() + ")");
            break;
        }
        items.push_back(show(*item));
        if (std::holds_alternative<InputEof>(*item)) break;
    }
    return items;
}

using Items = std::vector<std::string>;
constexpr std::size_t WHOLE = std::numeric_limits<std::size_t>::max();

TEST(ReadBoundedLine, SplitsBoundsAndDecodesLines) {
    const std::string x65536(65536, 'x');
    const std::string y65537(65537, 'y');
    const struct {
        std::string bytes;
        std::size_t max_bytes;
        Items items;
    } cases[] = {
        {"", 8, {"Eof"}},
        {"\n", 8, {"Line()", "Eof"}},
        {"\r\r\n", 8, {"Line()", "Eof"}},
        {"offer\r\r\n", 8, {"Line(offer)", "Eof"}},
        {"a\rb\n", 8, {"Line(a\rb)", "Eof"}},
        {"abc", 8, {"Line(abc)", "Eof"}},
        {"a\nb\n\nc", 8, {"Line(a)", "Line(b)", "Line()", "Line(c)", "Eof"}},
        {"\xFF" "A\n", 8, {"Line(\xEF\xBF\xBD" "A)", "Eof"}},
        {"abcd\nabcde\nxy\n", 4, {"Line(abcd)", "TooLong", "Line(xy)", "Eof"}},
        {"abc\r\n", 3, {"TooLong", "Eof"}},  // carriage returns count towards the bound
        {"abcdefgh", 4, {"TooLong", "Eof"}},
        {"\na\n", 0, {"Line()", "TooLong", "Eof"}},
        {x65536 + "\n" + y65537 + "\nnext\n", MAX_LINE_BYTES,
         {"Line(65536 bytes)", "TooLong", "Line(next)", "Eof"}},
        {x65536 + "\n" + y65537, MAX_LINE_BYTES, {"Line(65536 bytes)", "TooLong", "Eof"}},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {WHOLE, std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
            SCOPED_TRACE(testing::Message() << show(InputLine{c.bytes}) << " chunk " << chunk);
            MemoryByteSource source(c.bytes, {chunk});
            EXPECT_EQ(read_all(source, c.max_bytes), c.items);
        }
    }
}

TEST(ReadBoundedLine, SameItemsWhereverTheInputIsSplit) {
    const std::string bytes = "ab\n\ncd\r\nxyz too long\nq\r";
    const Items expected = {"Line(ab)", "Line()", "Line(cd)", "TooLong", "Line(q)", "Eof"};
    for (std::size_t split = 1; split < bytes.size(); ++split) {
        SCOPED_TRACE(split);
        MemoryByteSource two_parts(bytes, {split, WHOLE});
        EXPECT_EQ(read_all(two_parts, 8), expected);
        MemoryByteSource chunks(bytes, {split});
        EXPECT_EQ(read_all(chunks, 8), expected);
    }
}

TEST(ReadBoundedLine, OverlongLineIsConsumedUpToItsLineFeed) {
    MemoryByteSource source("0123456789\nnext\n", {4});
    Result<Input> item = read_bounded_line(source, 5);
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(show(*item), "TooLong");
    EXPECT_EQ(source.remaining(), 5U);
}

TEST(ReadBoundedLine, ReadErrorEndsTheCall) {
    MemoryByteSource after_line("abc\n", {}, "read: boom");
    EXPECT_EQ(read_all(after_line, 8), (Items{"Line(abc)", "Error(read: boom)"}));
    MemoryByteSource mid_line("abc", {}, "read: boom");
    EXPECT_EQ(read_all(mid_line, 8), (Items{"Error(read: boom)"}));

    FdByteSource bad_fd(-1);
    Result<Input> item = read_bounded_line(bad_fd, 8);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error(), "read: Bad file descriptor");
}

TEST(FdByteSource, ReadsLinesThroughItsBuffer) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string content = std::string(65536, 'x') + "\n" + std::string(70000, 'y') +
                                "\r\n\xFF" "end\r";
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(::lseek(fileno(file), 0, SEEK_SET), 0);

    FdByteSource source(fileno(file));
    EXPECT_EQ(read_all(source, MAX_LINE_BYTES),
              (Items{"Line(65536 bytes)", "TooLong", "Line(\xEF\xBF\xBD" "end)", "Eof"}));
    std::fclose(file);
}

}  // namespace
}  // namespace varnel
