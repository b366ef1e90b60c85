#include "util/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for standard error; the test reads it (or does not).
class Pipe {
public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_fd_ = fds[0];
        write_fd = fds[1];
    }
    ~Pipe() {
        close(read_fd_);
        close_writer();
    }
    void close_writer() {
        if (write_fd >= 0) close(write_fd);
        write_fd = -1;
    }
    // Fills the pipe to the brim; the writer end blocks again afterwards.
    void fill() {
        const int flags = fcntl(write_fd, F_GETFL);
        fcntl(write_fd, F_SETFL, flags | O_NONBLOCK);
        const std::string junk(4096, '#');
        std::size_t filled = 0;
        for (ssize_t n; (n = ::write(write_fd, junk.data(), junk.size())) > 0;) filled += static_cast<std::size_t>(n);
        fcntl(write_fd, F_SETFL, flags);
        filler_ = filled;
    }
    // Reads until `done` holds for what came after the filler, or the deadline passes.
    template <class Done>
    std::string read_until(Done done, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (!done(text_) && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{read_fd_, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
            if (n <= 0) {
                ended_ = true;
                break;
            }
            std::size_t skip = std::min(filler_, static_cast<std::size_t>(n));
            filler_ -= skip;
            text_.append(buffer + skip, static_cast<std::size_t>(n) - skip);
        }
        return text_;
    }

    // Everything up to the end of the pipe, once every writer end is closed.
    std::string read_to_end() {
        return read_until([this](const std::string&) { return ended_; }, 60s);
    }

    int write_fd = -1;

private:
    bool ended_ = false;
    int read_fd_ = -1;
    std::size_t filler_ = 0;
    std::string text_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has_line_starting(const std::string& text, const std::string& start) {
    return text.find("\n" + start) != std::string::npos || text.rfind(start, 0) == 0;
}

// Standard error full and nobody reading: writing never waits. What fits is queued, the rest is
// counted; once the reader is back the queued lines come in order, then the count.
TEST(DiagnosticWriter, NeverWaitsForAFullPipeAndCountsWhatDidNotFit) {
    Pipe err;
    err.fill();
    DiagnosticWriter writer(err.write_fd);
    constexpr int LINES = static_cast<int>(DiagnosticWriter::SLOTS) + 40;
    auto written = std::async(std::launch::async, [&] {
        int dropped = 0;
        for (int i = 0; i < LINES; ++i) {
            const std::string number = std::to_string(i);
            const std::string_view parts[] = {"line ", number};
            if (!writer.write(parts)) ++dropped;
        }
        return dropped;
    });
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready) << "a write waited for standard error";
    const int dropped = written.get();
    EXPECT_GE(dropped, 40 - 1);  // the writer may hold one line besides the full slots
    EXPECT_LE(dropped, 40);
    EXPECT_FALSE(writer.flush(50ms)) << "nothing can be out while the pipe stays full";

    const std::string count_line = "varnel-live: " + std::to_string(dropped) + " diagnostic lines dropped";
    const std::string text = err.read_until([&](const std::string& t) { return has_line_starting(t, count_line); });
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(LINES - dropped + 1)) << text;
    for (int i = 0; i < LINES - dropped; ++i) EXPECT_EQ(lines[i], "varnel-live: line " + std::to_string(i));
    EXPECT_EQ(lines.back(), count_line);
    EXPECT_TRUE(writer.flush(30s));
}

// What an audio callback may do: a line queued or dropped costs its thread no allocation.
TEST(DiagnosticWriter, WritingAllocatesNothingQueuedOrDropped) {
    Pipe err;
    err.fill();
    DiagnosticWriter writer(err.write_fd);
    const std::string error = "stream error";
    std::size_t allocations = 0;
    int dropped = 0;
    {
        testing::CountAllocations counter;
        for (int i = 0; i < 2 * static_cast<int>(DiagnosticWriter::SLOTS); ++i) {
            const std::string_view parts[] = {"input stream error: ", error};
            dropped += writer.write(parts) ? 0 : 1;
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(dropped, 0);
    (void)err.read_until([](const std::string& t) { return t.find("diagnostic lines dropped") != std::string::npos; });
}

// Lines from several threads at once: each arrives whole, each thread's in the order written,
// and every line is either written or counted as dropped.
TEST(DiagnosticWriter, LinesFromManyThreadsArriveWholeInTheirOrderOrAreCounted) {
    Pipe err;
    constexpr int THREADS = 4;
    constexpr int LINES = 300;
    // Read all along, so that the writer is never held up for long.
    auto reader = std::async(std::launch::async, [&] { return err.read_to_end(); });
    {
        DiagnosticWriter writer(err.write_fd);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&writer, t] {
                const std::string thread = std::to_string(t);
                const std::string padding(40 + 30 * t, 'x');
                for (int i = 0; i < LINES; ++i) {
                    const std::string number = std::to_string(i);
                    const std::string_view parts[] = {"thread ", thread, " line ", number, " ", padding};
                    (void)writer.write(parts);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(writer.flush(30s));
    }
    err.close_writer();
    const std::string text = reader.get();

    std::map<int, int> next;  // thread -> next line number it may write
    int written = 0;
    int dropped = 0;
    for (const std::string& line : lines_of(text)) {
        int thread = -1, number = -1, padding = 0;
        if (std::sscanf(line.c_str(), "varnel-live: thread %d line %d %n", &thread, &number, &padding) == 2) {
            ASSERT_EQ(line.size() - static_cast<std::size_t>(padding), static_cast<std::size_t>(40 + 30 * thread)) << line;
            EXPECT_GE(number, next[thread]) << "thread " << thread << " out of order";
            next[thread] = number + 1;
            ++written;
        } else {
            int count = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "varnel-live: %d diagnostic line", &count), 1) << "not a whole line: " << line;
            dropped += count;
        }
    }
    EXPECT_EQ(written + dropped, THREADS * LINES);
}

// A line longer than a slot is cut and says so, without splitting a character; the parts are
// joined as given.
TEST(DiagnosticWriter, CutsALineTooLongForItsSlotAtACharacterBoundary) {
    Pipe err;
    DiagnosticWriter writer(err.write_fd);
    const std::string long_text(DiagnosticWriter::LINE_BYTES, 'a');
    std::string accented;  // two bytes per character, so that some cut lands inside one
    for (std::size_t i = 0; i < DiagnosticWriter::LINE_BYTES; ++i) accented += "\xC3\xA9";
    const std::string_view short_line[] = {"peer: ", "state ", "connected"};
    const std::string_view long_line[] = {"x", long_text};
    const std::string_view accented_line[] = {"y", accented};
    ASSERT_TRUE(writer.write(short_line));
    ASSERT_TRUE(writer.write(long_line));
    ASSERT_TRUE(writer.write(accented_line));
    const auto lines = lines_of(err.read_until([](const std::string& t) { return lines_of(t).size() == 3; }));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "varnel-live: peer: state connected");
    EXPECT_EQ(lines[1].size() + 1, DiagnosticWriter::LINE_BYTES);
    EXPECT_EQ(lines[1], "varnel-live: x" + long_text.substr(0, DiagnosticWriter::LINE_BYTES - 18) + "...");
    EXPECT_LE(lines[2].size() + 1, DiagnosticWriter::LINE_BYTES);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 5), "\xC3\xA9...");
}

}  // namespace
}  // namespace varnel
