/*
 * Runs one call at a time for each kind of client. HelperClient starts a fresh helper process for
 * each call and hands its offer to the remote, which answers with a silent voice through the given
 * path. It then applies the answer and times that step; finish stops the process and turns its
 * event summary and stderr into a CallEnd. ChromiumClient keeps one browser for the whole run,
 * drives it with JSON commands (offer, accept, stats, close) and waits on its events between them.
 * For the helper, connect must come before pump_until, pids and finish, which use the process it
 * creates.
 */
#include "call_clients.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "call_analysis.hpp"
#include "test_platform.hpp"

namespace varnel::bench {

using nlohmann::json;
using testing::RemotePeer;
using testing::SignallingPath;

namespace {

// The remote's answer in every call: its voice, silent until the call turns it up.
const json SILENT_VOICE = {{"tone_hz", REMOTE_TONE_HZ}, {"gain", 0.0}};

}  // namespace

std::string HelperClient::connect(RemotePeer& remote, SignallingPath& path) {
    // Cleared first, so a connect that fails leaves no time from an earlier call behind.
    ready_ms_.reset();
    // Replaces any earlier process, so each call starts from a fresh helper.
    process_ = std::make_unique<testing::HelperProcess>(testing::HelperProcess::Options{env_, command_});
    auto offer = process_->offer();
    if (!offer) return offer.error();
    auto answer = remote.answer(*offer, SILENT_VOICE, &path);
    if (!answer) return answer.error();
    // From the answer written to "ready" read: the helper writes "ready" and the first
    // "phase" together, so waiting for the second adds nothing.
    const auto applied = std::chrono::steady_clock::now();
    const Status up = process_->apply_answer(*answer);
    if (!up) return up.error();
    // Milliseconds as a fraction: 0.1234 s between the two clock reads gives 123.4.
    ready_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - applied).count();
    return {};
}

CallEnd HelperClient::finish() {
    CallEnd end;
    const Status stopped = process_->stop();
    const testing::EventSummary events = process_->summary();
    end.dropped_frames = events.dropped_frames;
    end.dropped_events = events.dropped_events;
    // Later checks override or extend this one: an early close replaces the stop failure's text,
    // and error events are appended after "; " when a failure is already set.
    if (!stopped) end.failure = "the helper did not stop cleanly: " + stopped.error();
    if (events.closed && *events.closed != "stop") end.failure = "the call ended early: " + *events.closed;
    if (events.errors > 0) end.failure += (end.failure.empty() ? "" : "; ") + ("error event: " + events.first_error);
    for (const std::string& line : process_->diagnostics()) {
        // rfind at position 0 is a prefix test, so only lines that start with the speaker tag are
        // kept.
        if (line.rfind("varnel-live: speaker", 0) == 0) end.speaker_lines.push_back(line);
    }
    // The speaker path's summary at the end of a call: "speaker: X s decoded, N ms concealed, ...".
    static const std::regex summary(R"(speaker: ([0-9.]+) s decoded, ([0-9]+) ms concealed)");
    const std::string diagnostics = process_->stderr_text();
    std::smatch m;
    if (std::regex_search(diagnostics, m, summary)) {
        // The share of all output that was concealed: 10.0 s decoded and 250 ms concealed give 250
        // / 10250, about 2.4 %. The max with 1 keeps an all-zero summary from dividing by zero.
        const double decoded_ms = std::stod(m[1]) * 1000.0;
        const double concealed_ms = std::stod(m[2]);
        end.concealed = concealed_ms / std::max(decoded_ms + concealed_ms, 1.0);
    } else {
        end.concealed_note = "not reported";
    }
    // Ends this call's process; the next connect makes a new one.
    process_.reset();
    return end;
}

ChromiumClient::ChromiumClient(bool processing)
    : peer_([] {
          // Built in an immediately called lambda, so the member can be initialised with the extra
          // flag appended.
          auto command = RemotePeer::chromium_command();
          command.push_back("--sound-server");
          return command;
      }()),
      processing_(processing) {}

std::string ChromiumClient::connect(RemotePeer& remote, SignallingPath& path) {
    ready_ms_.reset();
    peer_.clear_events();
    auto offer = peer_.command({{"cmd", "offer"}, {"microphone", true}, {"processing", processing_}}, PEER_TIMEOUT);
    if (offer.value("event", "") != "offer") return "the client made no offer: " + offer.dump();
    auto answer = remote.answer(offer.value("sdp", ""), SILENT_VOICE, &path);
    if (!answer) return answer.error();
    auto accepted = peer_.command({{"cmd", "accept"}, {"sdp", *answer}}, PEER_TIMEOUT);
    if (accepted.value("event", "") != "accepted") return "the client refused the answer: " + accepted.dump();
    // Waits for the connected state first and then for the data channel, each with its own
    // timeout.
    const bool up = peer_.wait_event(
        [](const json& e) { return e.value("event", "") == "state" && e.value("state", "") == "connected"; },
        testing::HelperProcess::EVENT_TIMEOUT);
    if (!up) return "the client did not connect: " + peer_.stderr_text();
    // Its time from applying the answer to an open data channel, both dated in its page.
    const auto is_open = [](const json& e) { return e.value("event", "") == "dc_open"; };
    if (!peer_.wait_event(is_open, testing::HelperProcess::EVENT_TIMEOUT)) {
        return "the client's data channel did not open: " + peer_.stderr_text();
    }
    // Scans every event, so when several dc_open events carry at_ms, the last one sets ready_ms_.
    // Both times come from the page, so no local clock enters.
    for (const json& e : peer_.events()) {
        if (is_open(e) && e.contains("at_ms") && accepted.contains("at_ms")) {
            ready_ms_ = e["at_ms"].get<double>() - accepted["at_ms"].get<double>();
        }
    }
    return {};
}

std::vector<pid_t> ChromiumClient::pids() const { return testing::process_descendants(peer_.pid()); }

void ChromiumClient::pump_until(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);  // it reports nothing on its own that a call needs
}

CallEnd ChromiumClient::finish() {
    CallEnd end;
    const json stats = peer_.command({{"cmd", "stats"}}, PEER_TIMEOUT);
    const double total = stats.value("totalSamplesReceived", 0.0);
    if (stats.value("event", "") != "stats" || total <= 0) {
        end.failure = "the client's stats: " + stats.dump();
    } else {
        // Both counters are totals, so the share covers the whole call. Passing an empty object as
        // the earlier reply makes jitter_buffer_text use the totals as the change.
        end.concealed = stats.value("concealedSamples", 0.0) / total;
        end.receive_note = "its jitter buffer over the call: " + jitter_buffer_text(json::object(), stats);
    }
    // Sent whatever the stats said; its reply is not checked.
    peer_.command({{"cmd", "close"}}, PEER_TIMEOUT);
    return end;
}

std::string ChromiumClient::launch() {
    // The reply is discarded; the command only blocks until the browser is up. The version then
    // comes from its "ready" event, or "" if none arrived.
    peer_.command({{"cmd", "stats"}}, PEER_TIMEOUT);  // answered once it is up
    for (const json& e : peer_.events()) {
        if (e.value("event", "") == "ready") return e.value("chromium", "");
    }
    return {};
}

}  // namespace varnel::bench
