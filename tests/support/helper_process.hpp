// HelperProcess: the helper binary in a call, driven over its line protocol as a parent drives
// it; the one harness of the end-to-end tests, the interop test and the benchmarks.
//
// Commands go in as JSON lines (send). Events come out and are kept, in order: every wait
// reads them through here, so events() and summary() see all of them. Every wait has a
// deadline and, when it fails, an error that says what was awaited, the last events that did
// come and the helper's standard error, so that a failing test or benchmark shows why.
//
// connect() is the whole of "offer, answer, ready": the helper's offer goes to the remote
// (through a SignallingPath, where a network simulator can stand), the remote's answer comes
// back, and the call is up once "ready" and, right after it, "phase" "listening" arrive.
// stop() ends the call: "stop", then "closed" with reason "stop" as the last event and exit
// status 0; expect_exit() is that ending for any reason, check_diagnostics() holds standard
// error to its rules (every line "varnel-live: ", no SDP, no keys).
//
// Used from one thread. The helper's process group is killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "remote_peer.hpp"
#include "subprocess.hpp"
#include "util/result.hpp"

namespace varnel::testing {

// What the helper's events said over a stretch of the call.
struct EventSummary {
    int levels = 0;
    int dropped_events = 0;
    std::uint64_t dropped_frames = 0;  // the sum of their "frames"
    int errors = 0;
    std::string first_error;           // the first "error" event's message
    std::optional<std::string> closed; // the reason of a "closed" event
};

class HelperProcess {
public:
    using json = nlohmann::json;
    using Clock = std::chrono::steady_clock;

    // "offer", "ready", "closed" and the exit: a loaded machine takes seconds for each.
    static constexpr std::chrono::milliseconds EVENT_TIMEOUT{30000};

    struct Options {
        Environment env;                   // added to the environment, e.g. a PulseServer's env()
        std::vector<std::string> command;  // empty: the helper binary of this build, no arguments
    };

    explicit HelperProcess(Options options);
    explicit HelperProcess(Environment env = {}) : HelperProcess(Options{std::move(env), {}}) {}
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return process_.pid(); }
    // One command line; false when the helper no longer reads.
    bool send(const json& command);
    // Bytes as they are (lines that are not commands, floods).
    bool send_raw(const std::string& bytes) { return process_.write(bytes); }
    void close_stdin() { process_.close_stdin(); }
    // The parent stops reading: the helper's standard output has no reader from now on.
    void close_stdout() { process_.close_stdout(); }

    // ---- Events ----
    // The next event of this type; the events before it are kept.
    Result<json> expect(const std::string& type, std::chrono::milliseconds timeout = EVENT_TIMEOUT);
    // The next event that has every member of `members` with the same value.
    Result<json> expect_matching(const json& members, std::chrono::milliseconds timeout = EVENT_TIMEOUT);
    // The next event that satisfies pred; `what` names it in the error.
    Result<json> expect_where(const std::function<bool(const json&)>& pred, const std::string& what,
                              std::chrono::milliseconds timeout = EVENT_TIMEOUT);
    // Reads and keeps events until the deadline, as a parent that keeps reading does (after
    // the end of output, simply until the deadline).
    void pump_until(Clock::time_point deadline);
    void pump_for(std::chrono::milliseconds duration) { pump_until(Clock::now() + duration); }
    // Reads events until standard error holds `text`.
    Status wait_for_diagnostic(const std::string& text, std::chrono::milliseconds timeout);

    // ---- The call ----
    // "offer": the offer's SDP.
    Result<std::string> offer(std::chrono::milliseconds timeout = EVENT_TIMEOUT);
    // "answer" with this SDP, then "ready" and "phase" "listening" as the next event.
    Status apply_answer(const std::string& sdp, std::chrono::milliseconds timeout = EVENT_TIMEOUT);
    // offer(), the remote's answer (RemotePeer::answer with `answer_options`, through `path`),
    // apply_answer().
    Status connect(RemotePeer& remote, const json& answer_options = json::object(), SignallingPath* path = nullptr);

    // ---- The end ----
    // "stop", then expect_exit("stop").
    Status stop();
    // "closed" with this reason, nothing after it, and exit status 0.
    Status expect_exit(const std::string& reason, std::chrono::milliseconds timeout = EVENT_TIMEOUT);
    // Exit status (128 + signal for a signal), or nullopt at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout = EVENT_TIMEOUT) { return process_.wait(timeout); }
    // Every line of standard error so far starts "varnel-live: " and carries no SDP or keys.
    Status check_diagnostics();

    // ---- What was seen ----
    // Every event so far, in order: each a JSON object with a string "type".
    const std::vector<json>& events() const { return events_; }
    std::size_t event_count() const { return events_.size(); }
    // Over the events from index `from` on.
    EventSummary summary(std::size_t from = 0) const;
    std::string stderr_text() { return process_.stderr_text(); }
    std::vector<std::string> diagnostics();
    // A /proc/<pid>/status field of the helper in kB (VmRSS, VmHWM); nullopt where unreadable.
    std::optional<long> status_kb(const std::string& field) const;

private:
    // The next line, kept as an event (*is_event set) or, when it is not a JSON object with a
    // "type", among the malformed lines; nullopt at the deadline or the end of output.
    std::optional<std::string> take_line(std::chrono::milliseconds timeout, bool* is_event = nullptr);
    Error failure(const std::string& what);

    Subprocess process_;
    std::vector<json> events_;
    std::vector<std::string> malformed_;  // lines that are not a JSON object with a "type"
};

}  // namespace varnel::testing
