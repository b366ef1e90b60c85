// Subprocess: runs a program with pipes on its standard input, output and error, for tests
// that drive the real binary or the test peer. Output is read line by line with deadlines;
// the process is killed (SIGKILL to its process group) when the object goes away. A write to
// a child that has gone returns false (this process ignores SIGPIPE from the first one on).
// start_child(): the one way a child is started (posix_spawn), with the descriptors and the
// environment it gets; spawn()/wait_child()/stop_child(): a program the test only starts and
// ends by its PID (the sound server script, pactl), without pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

using Environment = std::map<std::string, std::string>;

class Subprocess {
public:
    struct Options {
        Environment env;                     // added to (or replacing in) the environment
        bool close_stdout_read_end = false;  // the parent never reads standard output
    };

    Subprocess(std::vector<std::string> argv, Options options);
    Subprocess(std::vector<std::string> argv) : Subprocess(std::move(argv), Options{}) {}
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    bool write(const std::string& bytes);
    void close_stdin();
    void close_stdout();

    // The next full line of standard output (without its line feed), or nullopt at the
    // deadline or at the end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads lines until one satisfies pred; all lines read are kept in stdout_lines().
    template <class Pred>
    std::optional<std::string> read_until(Pred pred, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = read_line(left);
            if (!line) return std::nullopt;
            if (pred(*line)) return line;
        }
    }
    const std::vector<std::string>& stdout_lines() const { return lines_; }
    // True once standard output has ended (or was closed here).
    bool stdout_ended() const { return stdout_eof_ && stdout_buffer_.find('\n') == std::string::npos; }

    // Exit status (or 128 + signal), or nullopt if it has not ended by the deadline. A
    // program that could not be started ends at once with status 127.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Everything the process wrote to standard error so far (collected as output is read).
    std::string stderr_text();
    void kill_now();

private:
    void pump_stderr();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stdout_buffer_;
    bool stdout_eof_ = false;
    std::vector<std::string> lines_;
    std::string stderr_;
    std::optional<int> status_;
};

// What a child's standard streams are: a descriptor of this process (which the child gets
// as its own 0, 1 or 2) or, with -1, /dev/null for input, `stdout_path` (truncated) or
// /dev/null for output, and this process's standard error for errors.
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
    std::string stdout_path;
};

// Starts argv[0] (searched in PATH) with `env` added to this process's environment, in a
// process group of its own when asked (so that a signal to -pid reaches everything it
// starts), with SIGPIPE at its default action; its PID, or -1 when it cannot be started.
pid_t start_child(const std::vector<std::string>& argv, const ChildStreams& streams, const Environment& env = {},
                  bool own_process_group = false);
// Starts argv[0] with stdin from /dev/null, stdout to stdout_path (/dev/null when empty) and
// stderr inherited; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_path = {});
// Waits for a child; its exit status, or -1.
int wait_child(pid_t pid);
// SIGTERM, then waits for it.
void stop_child(pid_t pid);

}  // namespace varnel::testing
