#include "main/stdio_tasks.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <variant>

#include "protocol/line_reader.hpp"

namespace varnel {
namespace {

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void start_stdin_reader(int fd, Sender<Input> input) {
    std::thread([fd, input = std::move(input)] {
        FdByteSource source(fd);
        for (;;) {
            auto item = read_bounded_line(source, MAX_LINE_BYTES);
            Input next = item ? std::move(item).value() : Input{InputEof{}};
            const bool eof = std::holds_alternative<InputEof>(next);
            if (!input.send(std::move(next)) || eof) return;
        }
    }).detach();
}

std::thread start_stdout_writer(int fd, Receiver<Event> events) {
    return std::thread([fd, events = std::move(events)]() mutable {
        // The line goes out in one write; a pipe or file needs no further flush.
        while (auto event = events.recv()) {
            std::string line = to_line(*event);
            line.push_back('\n');
            if (!write_all(fd, line)) return;  // the parent is gone; later events are dropped
        }
    });
}

}  // namespace varnel
