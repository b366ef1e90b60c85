// The helper's own diagnostics: single lines on standard error that begin "varnel-live: ".
//
// Any thread writes one, an audio callback or a signal handler included, and never waits for
// standard error: once main has started the writer (start_diagnostics_writer), a line is copied
// into one of DiagnosticWriter::SLOTS slots allocated up front and one writer thread,
// "varnel-stderr", writes it out. A parent that does not read standard error fills the pipe and
// then blocks only that thread. A line that finds every slot taken is dropped and counted; the
// writer then writes the count ("varnel-live: 3 diagnostic lines dropped") after the lines that
// were queued before it. Before the writer starts, and in programs that never start it (tests,
// benchmarks), a line is written at once by the calling thread. Either way a line goes out in
// one write, so lines from different threads never interleave; a line longer than
// DiagnosticWriter::LINE_BYTES is cut short and ends in "...".
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "util/doorbell.hpp"
#include "util/slot_queue.hpp"

namespace varnel {

// Writes "varnel-live: " and the parts, joined, as one line. No allocation here: pass the
// pieces of a line as they are ("input stream error: ", error).
void write_diagnostic_parts(std::span<const std::string_view> parts) noexcept;

template <class... Texts>
void write_diagnostic(const Texts&... texts) noexcept {
    const std::array<std::string_view, sizeof...(Texts)> parts{std::string_view(texts)...};
    write_diagnostic_parts(parts);
}

// Main, once, before the threads that write diagnostics start: from here on lines go through
// the queue to standard error's writer thread. It lives until the process ends.
void start_diagnostics_writer();

// Waits until every line written before the call is out, or `limit` has passed (standard
// error blocked); false then. Lines written directly need no flush.
bool flush_diagnostics(std::chrono::milliseconds limit);

// The queue and its writer thread over one file descriptor.
class DiagnosticWriter {
public:
    static constexpr std::size_t SLOTS = 64;
    static constexpr std::size_t LINE_BYTES = 1024;  // prefix and line feed included

    explicit DiagnosticWriter(int fd);
    // Writes what is queued, then ends the thread: waits as long as the descriptor blocks.
    ~DiagnosticWriter();
    DiagnosticWriter(const DiagnosticWriter&) = delete;
    DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

    // Any thread, never waits; false when the line was dropped.
    bool write(std::span<const std::string_view> parts) noexcept;
    bool flush(std::chrono::milliseconds limit);

private:
    struct Line {
        std::size_t size = 0;
        char bytes[LINE_BYTES];
    };
    void run();

    int fd_;
    SlotQueue<Line, SLOTS> queue_;
    Doorbell doorbell_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> stopping_{false};
    std::mutex progress_mutex_;
    std::condition_variable progress_;
    std::uint64_t written_ = 0;  // lines taken from the queue and written (or given up on)
    std::thread thread_;
};

}  // namespace varnel
