#include "util/diagnostics.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/platform.hpp"

namespace varnel {
namespace {

constexpr std::string_view PREFIX = "varnel-live: ";
constexpr std::string_view CUT = "...";

std::atomic<DiagnosticWriter*> process_writer{nullptr};

// "varnel-live: " + parts + "\n" into out (capacity bytes); returns the length. A line that does
// not fit is cut at a character boundary and ends in "...".
std::size_t format_line(std::span<const std::string_view> parts, char* out, std::size_t capacity) {
    const std::size_t body = capacity - 1;  // room before the line feed
    std::size_t size = 0;
    bool cut = false;
    auto append = [&](std::string_view text) {
        const std::size_t n = std::min(text.size(), body - size);
        std::memcpy(out + size, text.data(), n);
        size += n;
        cut = cut || n < text.size();
    };
    append(PREFIX);
    for (std::string_view part : parts) append(part);
    if (cut) {
        size = body - CUT.size();
        // Back up over UTF-8 continuation bytes, so that no character is cut in half.
        while (size > PREFIX.size() && (static_cast<unsigned char>(out[size]) & 0xC0) == 0x80) --size;
        std::memcpy(out + size, CUT.data(), CUT.size());
        size += CUT.size();
    }
    out[size++] = '\n';
    return size;
}

// Writes all of it unless the descriptor fails; a descriptor that does not block (a parent may
// share a non-blocking pipe) is waited for.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            (void)poll(&entry, 1, -1);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // standard error is gone; diagnostics are best effort
        }
    }
}

}  // namespace

void write_diagnostic_parts(std::span<const std::string_view> parts) noexcept {
    if (DiagnosticWriter* writer = process_writer.load(std::memory_order_acquire)) {
        (void)writer->write(parts);
        return;
    }
    const int saved = errno;
    char line[DiagnosticWriter::LINE_BYTES];
    write_all(STDERR_FILENO, line, format_line(parts, line, sizeof line));
    errno = saved;
}

void start_diagnostics_writer() {
    if (process_writer.load() != nullptr) return;
    // Never destroyed: the process ends with _Exit, and a writer blocked on standard error
    // must not hold up the end.
    process_writer.store(new DiagnosticWriter(STDERR_FILENO), std::memory_order_release);
}

bool flush_diagnostics(std::chrono::milliseconds limit) {
    DiagnosticWriter* writer = process_writer.load(std::memory_order_acquire);
    return writer == nullptr || writer->flush(limit);
}

DiagnosticWriter::DiagnosticWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

DiagnosticWriter::~DiagnosticWriter() {
    stopping_.store(true);
    doorbell_.ring();
    thread_.join();
}

bool DiagnosticWriter::write(std::span<const std::string_view> parts) noexcept {
    const bool queued = queue_.try_push([&](Line& line) { line.size = format_line(parts, line.bytes, LINE_BYTES); });
    if (!queued) dropped_.fetch_add(1, std::memory_order_relaxed);
    doorbell_.ring();
    return queued;
}

bool DiagnosticWriter::flush(std::chrono::milliseconds limit) {
    const std::uint64_t target = queue_.claimed();
    std::unique_lock lock(progress_mutex_);
    return progress_.wait_for(lock, limit, [&] { return written_ >= target && dropped_.load() == 0; });
}

void DiagnosticWriter::run() {
    set_current_thread_name("varnel-stderr");
    Line line;
    for (;;) {
        // Each line leaves its slot before the write, which may block for as long as nobody
        // reads standard error.
        while (queue_.try_pop([&](const Line& queued) {
            line.size = queued.size;
            std::memcpy(line.bytes, queued.bytes, queued.size);
        })) {
            write_all(fd_, line.bytes, line.size);
        }
        if (const std::uint64_t dropped = dropped_.exchange(0)) {
            const std::string count = std::string(PREFIX) + std::to_string(dropped) +
                                      (dropped == 1 ? " diagnostic line dropped\n" : " diagnostic lines dropped\n");
            write_all(fd_, count.data(), count.size());
        }
        {
            std::lock_guard lock(progress_mutex_);
            written_ = queue_.taken();
        }
        progress_.notify_all();
        if (stopping_.load()) return;
        (void)doorbell_.wait(doorbell_.valid() ? -1 : 50);
    }
}

}  // namespace varnel
