#include "helper_process.hpp"

#include <sstream>
#include <thread>

#include "test_paths.hpp"
#include "test_platform.hpp"

namespace varnel::testing {

namespace {

using namespace std::chrono_literals;

// After "ready" the very next event, always: the loop reports the phase it starts from.
constexpr const char* FIRST_PHASE_LINE = R"({"type":"phase","phase":"listening"})";
// How long a helper that sent "closed" may take to end its output.
constexpr auto AFTER_CLOSED = 5s;
// Error texts show this many of the last events.
constexpr std::size_t EVENTS_SHOWN = 5;

std::vector<std::string> command_of(HelperProcess::Options& options) {
    if (options.command.empty()) return {helper_binary()};
    return std::move(options.command);
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

bool has_members(const nlohmann::json& event, const nlohmann::json& members) {
    for (const auto& [key, value] : members.items()) {
        if (!event.contains(key) || event[key] != value) return false;
    }
    return true;
}

}  // namespace

HelperProcess::HelperProcess(Options options)
    : process_(command_of(options), Subprocess::Options{std::move(options.env), false}) {}

bool HelperProcess::send(const json& command) { return process_.write(command.dump() + "\n"); }

std::optional<std::string> HelperProcess::take_line(std::chrono::milliseconds timeout, bool* is_event) {
    auto line = process_.read_line(timeout);
    if (is_event != nullptr) *is_event = false;
    if (!line) return std::nullopt;
    json event = json::parse(*line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("type") || !event["type"].is_string()) {
        malformed_.push_back(*line);
        return line;
    }
    events_.push_back(std::move(event));
    if (is_event != nullptr) *is_event = true;
    return line;
}

Result<HelperProcess::json> HelperProcess::expect_where(const std::function<bool(const json&)>& pred,
                                                        const std::string& what, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return failure("no " + what + " within " + ms_text(timeout));
        bool is_event = false;
        if (!take_line(left, &is_event)) {
            return failure(process_.stdout_ended() ? "the output ended before " + what
                                                   : "no " + what + " within " + ms_text(timeout));
        }
        if (is_event && pred(events_.back())) return events_.back();
    }
}

Result<HelperProcess::json> HelperProcess::expect(const std::string& type, std::chrono::milliseconds timeout) {
    return expect_matching(json{{"type", type}}, timeout);
}

Result<HelperProcess::json> HelperProcess::expect_matching(const json& members, std::chrono::milliseconds timeout) {
    return expect_where([&](const json& e) { return has_members(e, members); },
                        "event " + members.dump(), timeout);
}

void HelperProcess::pump_until(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        if (process_.stdout_ended()) {
            std::this_thread::sleep_until(deadline);  // nothing more to read: the deadline is the point
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        take_line(std::max(left, std::chrono::milliseconds(1)));
    }
}

Status HelperProcess::wait_for_diagnostic(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (process_.stderr_text().find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return failure("no \"" + text + "\" on standard error within " + ms_text(timeout));
        if (process_.stdout_ended()) {
            std::this_thread::sleep_for(10ms);  // standard error may still come
        } else {
            take_line(100ms);
        }
    }
    return {};
}

Result<std::string> HelperProcess::offer(std::chrono::milliseconds timeout) {
    if (!send({{"type", "offer"}})) return failure("the helper does not read its commands");
    auto offer = expect("offer", timeout);
    if (!offer) return Error{offer.error()};
    if (!offer->contains("sdp") || !(*offer)["sdp"].is_string()) return failure("an \"offer\" without its SDP");
    return (*offer)["sdp"].get<std::string>();
}

Status HelperProcess::apply_answer(const std::string& sdp, std::chrono::milliseconds timeout) {
    if (!send({{"type", "answer"}, {"sdp", sdp}})) return failure("the helper does not read its commands");
    if (auto ready = expect("ready", timeout); !ready) return Error{ready.error()};
    const auto phase = take_line(timeout);
    if (!phase || *phase != FIRST_PHASE_LINE) {
        return failure("after \"ready\" came " + (phase ? *phase : std::string("nothing")) + ", not " +
                       FIRST_PHASE_LINE);
    }
    return {};
}

Status HelperProcess::connect(RemotePeer& remote, const json& answer_options, SignallingPath* path) {
    auto offer = this->offer();
    if (!offer) return Error{offer.error()};
    auto answer = remote.answer(*offer, answer_options, path);
    if (!answer) return Error{answer.error()};
    return apply_answer(*answer);
}

Status HelperProcess::stop() {
    if (!send({{"type", "stop"}})) return failure("the helper does not read its commands");
    return expect_exit("stop");
}

Status HelperProcess::expect_exit(const std::string& reason, std::chrono::milliseconds timeout) {
    auto closed = expect("closed", timeout);
    if (!closed) return Error{closed.error()};
    if (closed->value("reason", "") != reason) return failure("closed with " + closed->dump() + ", not \"" + reason + "\"");
    if (auto after = take_line(AFTER_CLOSED)) return failure("\"closed\" is not the last event: " + *after + " came after it");
    const auto status = process_.wait(timeout);
    if (!status) return failure("the helper did not exit within " + ms_text(timeout) + " of \"closed\"");
    if (*status != 0) return failure("exit status " + std::to_string(*status) + ", not 0");
    if (!malformed_.empty()) return failure("lines on standard output that are not events, the first: " + malformed_.front());
    return {};
}

Status HelperProcess::check_diagnostics() {
    std::string faults;
    for (const std::string& line : diagnostics()) {
        if (line.rfind("varnel-live: ", 0) != 0) faults += "\n  not a diagnostic line: " + line;
        for (const char* secret : {"a=", "ice-pwd", "ice-ufrag", "fingerprint", "BEGIN", "v=0"}) {
            if (line.find(secret) != std::string::npos) faults += "\n  carries SDP or keys (" + std::string(secret) + "): " + line;
        }
    }
    if (faults.empty()) return {};
    return make_error("standard error breaks its rules:" + faults);
}

EventSummary HelperProcess::summary(std::size_t from) const {
    EventSummary s;
    for (std::size_t i = from; i < events_.size(); ++i) {
        const json& e = events_[i];
        const std::string type = e.value("type", "");
        if (type == "levels") ++s.levels;
        if (type == "dropped") {
            ++s.dropped_events;
            s.dropped_frames += e.value("frames", std::uint64_t{0});
        }
        if (type == "error" && s.errors++ == 0) s.first_error = e.value("message", "");
        if (type == "closed") s.closed = e.value("reason", "");
    }
    return s;
}

std::vector<std::string> HelperProcess::diagnostics() {
    std::istringstream text(process_.stderr_text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::optional<long> HelperProcess::status_kb(const std::string& field) const {
    return process_status_kb(process_.pid(), field);
}

Error HelperProcess::failure(const std::string& what) {
    std::string text = "helper: " + what;
    const auto& lines = process_.stdout_lines();
    if (!lines.empty()) {
        text += "\nits last events:";
        for (std::size_t i = lines.size() > EVENTS_SHOWN ? lines.size() - EVENTS_SHOWN : 0; i < lines.size(); ++i) {
            text += "\n  " + lines[i].substr(0, 300);
        }
    }
    text += "\nits standard error:\n" + process_.stderr_text();
    return Error{text};
}

}  // namespace varnel::testing
