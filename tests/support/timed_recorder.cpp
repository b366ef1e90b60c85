#include "timed_recorder.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "subprocess.hpp"
#include "test_platform.hpp"

namespace varnel::testing {

double wall_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TimedRecorder::TimedRecorder(std::string device, const std::map<std::string, std::string>& env)
    : device_(std::move(device)) {
    int fds[2];
    ended_ = true;  // until parec runs
    if (!make_pipe(fds)) return;
    const pid_t pid = start_child({"parec", "-d", device_, "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                   "--latency-msec=10"},
                                  ChildStreams{-1, fds[1], -1, {}}, env);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;
    fd_ = fds[0];
    ended_ = false;
    reader_ = std::thread([this] { read_loop(); });
}

TimedRecorder::~TimedRecorder() { stop(); }

void TimedRecorder::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();  // parec's end closes the pipe
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close(fd_);
    fd_ = -1;
}

void TimedRecorder::read_loop() {
    std::vector<char> buffer(1 << 16);
    std::size_t carried = 0;  // an odd byte waiting for its pair
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data() + carried, buffer.size() - carried);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::lock_guard lock(mutex_);
            ended_ = true;
            grown_.notify_all();
            return;
        }
        const double now = wall_clock_ms();
        const std::size_t bytes = carried + static_cast<std::size_t>(n);
        const std::size_t count = bytes / 2;
        std::lock_guard lock(mutex_);
        const std::size_t first = samples_.size();
        samples_.resize(first + count);
        std::copy_n(buffer.data(), count * 2, reinterpret_cast<char*>(samples_.data() + first));
        carried = bytes % 2;
        if (carried) buffer[0] = buffer[bytes - 1];
        const std::size_t end = samples_.size();
        reads_.push_back({end, now - static_cast<double>(end) * 1000.0 / RATE_HZ});
        grown_.notify_all();
    }
}

bool TimedRecorder::wait_for_samples(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    grown_.wait_for(lock, timeout, [&] { return samples_.size() >= count || ended_; });
    return samples_.size() >= count;
}

std::vector<std::int16_t> TimedRecorder::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::size_t TimedRecorder::size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::optional<double> TimedRecorder::wall_ms(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return wall_ms_locked(index);
}

std::optional<double> TimedRecorder::wall_ms_locked(std::size_t index) const {
    // The first read that delivered the sample, and those within the envelope after it.
    auto it = std::upper_bound(reads_.begin(), reads_.end(), index,
                               [](std::size_t i, const Read& r) { return i < r.end; });
    if (it == reads_.end()) return std::nullopt;
    const auto envelope = static_cast<std::size_t>(ENVELOPE_MS * RATE_HZ / 1000.0);
    double lag = it->lag_ms;
    for (auto r = it; r != reads_.end() && r->end <= index + envelope; ++r) lag = std::min(lag, r->lag_ms);
    return static_cast<double>(index) * 1000.0 / RATE_HZ + lag;
}

std::size_t TimedRecorder::index_at(double wall_ms) const {
    std::lock_guard lock(mutex_);
    // Dates grow with the index (up to the envelope's small corrections): bisect.
    std::size_t lo = 0, hi = samples_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const auto at = wall_ms_locked(mid);
        if (at && *at < wall_ms) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace varnel::testing
