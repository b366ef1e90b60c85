#include "util/doorbell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace varnel {
namespace {

bool make_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

Doorbell::Doorbell() {
    int fds[2];
    if (pipe(fds) != 0) return;
    if (!make_non_blocking(fds[0]) || !make_non_blocking(fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Doorbell::~Doorbell() {
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
}

void Doorbell::ring() noexcept {
    if (write_fd_ < 0) return;
    const int saved = errno;  // a signal handler must leave errno as it found it
    const char byte = 1;
    // A full pipe (EAGAIN) already holds a wake-up.
    while (write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

bool Doorbell::wait(int timeout_ms) {
    pollfd entry{read_fd_, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || read_fd_ < 0) return false;
    char bytes[64];
    while (read(read_fd_, bytes, sizeof bytes) > 0) {
    }
    return true;
}

}  // namespace varnel
