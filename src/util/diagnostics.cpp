#include "util/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace varnel {

void write_diagnostic(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 14);
    line.append("varnel-live: ").append(text).push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // stderr is gone; diagnostics are best effort
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace varnel
