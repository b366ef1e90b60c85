#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "test_platform.hpp"

extern char** environ;

namespace varnel::testing {

namespace {

// This process's environment with `env` added or replacing, as "KEY=value" strings.
std::vector<std::string> environment_with(const Environment& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (env.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
    }
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A child that has gone makes a write fail (false) instead of killing the test with SIGPIPE.
// Children get SIGPIPE's default action back (start_child).
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

pid_t start_child(const std::vector<std::string>& argv, const ChildStreams& streams, const Environment& env,
                  bool own_process_group) {
    if (argv.empty()) return -1;
    std::vector<std::string> arg_strings = argv;
    std::vector<std::string> env_strings = environment_with(env);
    std::vector<char*> args = pointers(arg_strings);
    std::vector<char*> envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (streams.out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                         streams.stdout_path.empty() ? "/dev/null" : streams.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGDEF;
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    if (own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

Subprocess::Subprocess(std::vector<std::string> argv, Options options) {
    ignore_sigpipe();
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (make_pipe(in) && make_pipe(out) && make_pipe(err)) {
        pid_ = start_child(argv, ChildStreams{in[0], out[1], err[1], {}}, options.env, /*own_process_group=*/true);
    }
    for (int fd : {in[0], out[1], err[1]}) {
        if (fd >= 0) close(fd);
    }
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    if (pid_ < 0) {
        // As a shell reports a command it cannot run: its output ends at once, status 127.
        status_ = 127;
        close_stdout();
        close_stdin();
        return;
    }
    fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
    if (options.close_stdout_read_end) close_stdout();
}

Subprocess::~Subprocess() {
    if (!status_) {
        kill_now();
        wait(std::chrono::seconds(10));
    }
    for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_})
        if (fd >= 0) close(fd);
}

bool Subprocess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (stdin_fd_ < 0) return false;
        ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Subprocess::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

void Subprocess::close_stdout() {
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
    stdout_eof_ = true;
}

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = stdout_buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = stdout_buffer_.substr(0, nl);
            stdout_buffer_.erase(0, nl + 1);
            lines_.push_back(line);
            return line;
        }
        if (stdout_eof_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdout_fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
        pump_stderr();
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = read(stdout_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stdout_eof_ = true;
            continue;
        }
        stdout_buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pump_stderr();
            return status_;
        }
        pump_stderr();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Subprocess::pump_stderr() {
    if (stderr_fd_ < 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(stderr_fd_, buf, sizeof buf);
        if (n <= 0) return;
        stderr_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Subprocess::stderr_text() {
    pump_stderr();
    return stderr_;
}

void Subprocess::kill_now() {
    if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_path) {
    return start_child(argv, ChildStreams{-1, -1, -1, stdout_path});
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    wait_child(pid);
}

}  // namespace varnel::testing
