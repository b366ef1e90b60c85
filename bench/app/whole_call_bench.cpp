// Whole-call benchmark: the helper beside a browser client, on an idle machine and with every
// core busy, with the real stack: the real varnel-live binary, a private PulseAudio server
// (started here; microphone = a sine, speaker = a null sink recorded from its monitor) and
// the test peer (headless Chromium, tests/remote) as the voice service. The browser client
// is a second headless Chromium (the test peer's client mode, --sound-server) that captures
// the same microphone with getUserMedia, sends to the same test peer and plays its audio to
// the same speaker. Both clients make the same calls in the same run, one after the other,
// so the machine's noise hits both alike.
//
// Each client, in each condition, makes two calls:
//   1. The measured call (60 s by default), in three stretches:
//      - microphone: the remote is silent; the sine microphone is switched on and off
//        (sink-input mute), --onsets times. Each onset is found in a recording of the
//        microphone and in the audio the remote receives; the delay is their difference.
//      - continuous: the microphone is off; the remote sends a steady tone; the share of
//        silent 10 ms blocks in the speaker recording.
//      - speaker: the remote's tone turns into --onsets bursts (the test peer's "bursts");
//        each onset as it enters the remote's peer connection, to its onset in a recording
//        of the speaker's monitor.
//      Over the whole call: "dropped" frames (the helper), what the remote concealed of the
//      client's audio (Chromium's inbound-rtp concealedSamples / totalSamplesReceived),
//      what the client concealed of the remote's (the helper's diagnostic line at its end,
//      when it prints one; Chromium's inbound-rtp), CPU and PSS of the client's processes.
//   2. The freeze call: the remote sends bursts every 500 ms; after FREEZE_AFTER the
//      client's processes are stopped (SIGSTOP) for 200 ms, then continued; the time from
//      SIGCONT until the remote-to-speaker delay is back within 20 ms of its value just before
//      the freeze (the median of the last three bursts), for four bursts in a row.
// The remote's bursts cycle through four tones, told apart in the speaker recording, so a
// burst is paired with its own onset even when the delay jumps by more than their spacing.
// Busy: one busy loop per core at normal priority, started once the call is up and stopped
// after it, by PID.
//
// Every timestamp is CLOCK_REALTIME: this program's own, the recordings' (TimedRecorder) and
// the test peer's (performance.timeOrigin + performance.now() in its page).
//
// Needs root and a network namespace (scripts/bench-call.sh provides it and builds this).
//
//   varnel_whole_call_bench [--call-s S] [--onsets N] [--conditions idle,busy]
//                           [--clients helper,chromium] [--busy-loops N] [--processing] [--as-user]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "onset_pairs.hpp"
#include "process_set.hpp"
#include "pulse_server.hpp"
#include "realtime_kit_bus.hpp"
#include "remote_peer.hpp"
#include "speaker_analysis.hpp"
#include "subprocess.hpp"
#include "summary.hpp"
#include "test_paths.hpp"
#include "timed_recorder.hpp"

namespace varnel::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using testing::OnsetPair;
using testing::RemotePeer;
using testing::TimedRecorder;
using testing::wall_clock_ms;

constexpr auto EVENT_TIMEOUT = 30s;
constexpr auto PEER_TIMEOUT = 90s;  // the test peers' replies (the first one waits for Chromium's launch)
constexpr auto SETTLE = 2s;         // after the call is up, before anything is measured
constexpr auto LOAD_SETTLE = 1s;    // after the busy loops start

constexpr double REMOTE_TONE_HZ = 660.0;
// The remote's bursts cycle through these, so each burst is known in the speaker recording
// even when the delay jumps by more than their spacing (by up to two spacings either way).
const std::vector<double> BURST_TONES_HZ = {500.0, 700.0, 900.0, 1100.0};
constexpr double REMOTE_GAIN = 0.3;
constexpr double ONSET_THRESHOLD = 0.05;  // full scale 1; the tones are 0.3 (remote) and 0.5 (microphone)
constexpr double ONSET_QUIET_MS = 50.0;
constexpr double SILENT_BELOW = 0.01;     // RMS of a silent 10 ms block (the tone's is 0.21)

// The measured call.
constexpr auto MIC_ON = 500ms;
constexpr auto MIC_OFF = 750ms;
constexpr int BURST_ON_MS = 300;
constexpr int BURST_OFF_MS = 700;
constexpr auto STRETCH_GAP = 500ms;
constexpr auto CONTINUOUS_MARGIN = 1s;  // of the steady tone left out at its start (its way to the speaker)
constexpr auto TAIL = 1s;

// The freeze call.
constexpr int FREEZE_BURST_ON_MS = 200;
constexpr int FREEZE_BURST_OFF_MS = 300;
constexpr auto FREEZE_AFTER = 4s;      // of bursts before the freeze
constexpr auto OBSERVE_AFTER = 10s;    // of bursts after it
constexpr auto FREEZE = 200ms;
constexpr double BACK_WITHIN_MS = 20.0;
constexpr std::size_t BASELINE_BURSTS = 3;  // the last ones before the freeze give the delay to come back to
constexpr std::size_t BACK_FOR_BURSTS = 4;  // back means back for this many bursts in a row (2 s)

// Targets (from the microphone-path and speaker-path issues).
constexpr double BUSY_SHARE_TARGET = 0.005;
constexpr double RECOVERY_TARGET_S = 3.0;
constexpr double CPU_TARGET = 7.2;
constexpr double CPU_AIM = 5.0;

struct Options {
    int call_s = 60;
    int onsets = 16;
    bool idle = true;
    bool busy = true;
    bool helper = true;
    bool chromium = true;
    long busy_loops = 0;  // 0: one per core
    bool processing = false;
    bool as_user = false;  // the helper as a normal user, real-time through RealtimeKit
};

double load_average() {
    std::ifstream file("/proc/loadavg");
    double one = 0.0;
    file >> one;
    return one;
}

// A receiver's jitter buffer between two of the test peer's "stats" replies: the mean delay
// and target of what it played out meanwhile, and the interarrival jitter at the end.
std::string jitter_buffer_text(const json& before, const json& after) {
    const auto change = [&](const char* key) { return after.value(key, 0.0) - before.value(key, 0.0); };
    const double emitted = change("jitterBufferEmittedCount");
    char text[160];
    if (emitted <= 0) return "no jitter-buffer figures";
    std::snprintf(text, sizeof text, "mean delay %.1f ms, target %.1f ms; interarrival jitter %.1f ms",
                  1000.0 * change("jitterBufferDelay") / emitted, 1000.0 * change("jitterBufferTargetDelay") / emitted,
                  1000.0 * after.value("jitter", 0.0));
    return text;
}

// The sound server's microphone switched on and off: the sine's sink input, muted or not.
class MicSwitch {
public:
    bool find() {
        testing::Subprocess list({"pactl", "list", "short", "sink-inputs"});
        while (auto line = list.read_line(10s)) {
            if (line->find("module-sine.c") == std::string::npos) continue;
            index_ = line->substr(0, line->find('\t'));
            return true;
        }
        return false;
    }
    // Full volume again (Chromium's gain control, with --processing, moves it).
    void reset_volume() {
        const pid_t pid = testing::spawn({"pactl", "set-source-volume", "mic", "100%"});
        if (pid > 0) testing::wait_child(pid);
    }
    // The wall time the switch was asked for.
    double set(bool on) {
        const double at = wall_clock_ms();
        const pid_t pid = testing::spawn({"pactl", "set-sink-input-mute", index_, on ? "0" : "1"});
        if (pid > 0) testing::wait_child(pid);
        return at;
    }

private:
    std::string index_;
};

// What a client reports once its call has ended.
struct CallEnd {
    std::optional<std::uint64_t> dropped_frames;  // the helper's "dropped" events
    int dropped_events = 0;
    std::optional<double> concealed;              // share of the remote's audio it concealed
    std::string concealed_note;
    std::vector<std::string> speaker_lines;       // the helper's diagnostics about its speaker
    std::string receive_note;                     // Chromium: its jitter buffer over the call
    std::string failure;                          // empty when the call went well
};

// A client under test: makes a call with the remote, reports on it.
class Client {
public:
    virtual ~Client() = default;
    virtual std::string name() const = 0;
    // Offer, the remote's answer (a silent tone), applied; "" once the call is up, else why not.
    virtual std::string connect(RemotePeer& remote) = 0;
    // The client's processes now.
    virtual std::vector<pid_t> pids() const = 0;
    // Reads what the client reports until the deadline (also keeps its pipes drained).
    virtual void pump_until(SteadyClock::time_point deadline) = 0;
    // Ends the call.
    virtual CallEnd finish() = 0;
};

// The real binary, with this process's environment (the private sound server) and `env`, run
// by `command` (the binary itself, or it as another user).
class HelperClient final : public Client {
public:
    HelperClient(std::vector<std::string> command, std::map<std::string, std::string> env)
        : command_(std::move(command)), env_(std::move(env)) {}

    std::string name() const override { return "helper"; }

    std::string connect(RemotePeer& remote) override {
        process_ = std::make_unique<testing::Subprocess>(command_, testing::Subprocess::Options{env_, false});
        dropped_frames_ = 0;
        dropped_events_ = 0;
        errors_.clear();
        closed_.reset();
        send({{"type", "offer"}});
        auto offer = expect("offer");
        if (!offer) return "no \"offer\" event: " + process_->stderr_text();
        auto answer = remote.command(
            {{"cmd", "answer"}, {"sdp", (*offer)["sdp"]}, {"tone_hz", REMOTE_TONE_HZ}, {"gain", 0.0}}, PEER_TIMEOUT);
        if (answer.value("event", "") != "answer") return "the test peer gave no answer: " + answer.dump();
        send({{"type", "answer"}, {"sdp", answer["sdp"]}});
        if (!expect("ready")) return "no \"ready\" event: " + process_->stderr_text();
        return {};
    }

    std::vector<pid_t> pids() const override { return {process_->pid()}; }

    void pump_until(SteadyClock::time_point deadline) override {
        while (SteadyClock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            auto line = process_->read_line(std::max(left, 1ms));
            if (line) {
                tally(*line);
            } else {
                std::this_thread::sleep_until(deadline);  // the deadline, or the end of its output
            }
        }
    }

    CallEnd finish() override {
        CallEnd end;
        send({{"type", "stop"}});
        const bool closed = expect("closed").has_value();
        const auto status = process_->wait(EVENT_TIMEOUT);
        const std::string diagnostics = process_->stderr_text();
        end.dropped_frames = dropped_frames_;
        end.dropped_events = dropped_events_;
        if (!closed || status != 0) end.failure = "the helper did not stop cleanly: " + diagnostics;
        if (closed_ && *closed_ != "stop") end.failure = "the call ended early: " + *closed_;
        if (!errors_.empty()) end.failure += (end.failure.empty() ? "" : "; ") + ("error event: " + errors_);
        std::istringstream lines(diagnostics);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("varnel-live: speaker", 0) == 0) end.speaker_lines.push_back(line);
        }
        // The speaker path's summary at the end of a call: "speaker: X s decoded, N ms concealed, ...".
        static const std::regex summary(R"(speaker: ([0-9.]+) s decoded, ([0-9]+) ms concealed)");
        std::smatch m;
        if (std::regex_search(diagnostics, m, summary)) {
            const double decoded_ms = std::stod(m[1]) * 1000.0;
            const double concealed_ms = std::stod(m[2]);
            end.concealed = concealed_ms / std::max(decoded_ms + concealed_ms, 1.0);
        } else {
            end.concealed_note = "not reported";
        }
        process_.reset();
        return end;
    }

private:
    void send(const json& command) { process_->write(command.dump() + "\n"); }

    std::optional<json> expect(const std::string& type) {
        std::optional<json> found;
        process_->read_until(
            [&](const std::string& line) {
                auto e = json::parse(line, nullptr, false);
                if (!e.is_discarded() && e.value("type", "") == type) {
                    found = std::move(e);
                    return true;
                }
                tally(line);
                return false;
            },
            EVENT_TIMEOUT);
        return found;
    }

    void tally(const std::string& line) {
        auto e = json::parse(line, nullptr, false);
        if (e.is_discarded()) return;
        const auto type = e.value("type", "");
        if (type == "dropped") {
            dropped_frames_ += e.value("frames", std::uint64_t{0});
            ++dropped_events_;
        }
        if (type == "error" && errors_.empty()) errors_ = e.value("message", "");
        if (type == "closed") closed_ = e.value("reason", "");
    }

    std::vector<std::string> command_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testing::Subprocess> process_;
    std::uint64_t dropped_frames_ = 0;
    int dropped_events_ = 0;
    std::string errors_;
    std::optional<std::string> closed_;
};

// A second headless Chromium as the client: the test peer's client mode, one process for
// the whole run (its launch is not part of any call).
class ChromiumClient final : public Client {
public:
    explicit ChromiumClient(bool processing)
        : peer_([] {
              auto command = RemotePeer::chromium_command();
              command.push_back("--sound-server");
              return command;
          }()),
          processing_(processing) {}

    std::string name() const override { return "Chromium"; }

    std::string connect(RemotePeer& remote) override {
        peer_.clear_events();
        auto offer = peer_.command({{"cmd", "offer"}, {"microphone", true}, {"processing", processing_}}, PEER_TIMEOUT);
        if (offer.value("event", "") != "offer") return "the client made no offer: " + offer.dump();
        auto answer = remote.command(
            {{"cmd", "answer"}, {"sdp", offer["sdp"]}, {"tone_hz", REMOTE_TONE_HZ}, {"gain", 0.0}}, PEER_TIMEOUT);
        if (answer.value("event", "") != "answer") return "the test peer gave no answer: " + answer.dump();
        auto accepted = peer_.command({{"cmd", "accept"}, {"sdp", answer["sdp"]}}, PEER_TIMEOUT);
        if (accepted.value("event", "") != "accepted") return "the client refused the answer: " + accepted.dump();
        const bool up = peer_.wait_event(
            [](const json& e) { return e.value("event", "") == "state" && e.value("state", "") == "connected"; },
            EVENT_TIMEOUT);
        if (!up) return "the client did not connect: " + peer_.stderr_text();
        return {};
    }

    std::vector<pid_t> pids() const override { return descendants(peer_.pid()); }

    void pump_until(SteadyClock::time_point deadline) override { std::this_thread::sleep_until(deadline); }

    CallEnd finish() override {
        CallEnd end;
        const json stats = peer_.command({{"cmd", "stats"}}, PEER_TIMEOUT);
        const double total = stats.value("totalSamplesReceived", 0.0);
        if (stats.value("event", "") != "stats" || total <= 0) {
            end.failure = "the client's stats: " + stats.dump();
        } else {
            end.concealed = stats.value("concealedSamples", 0.0) / total;
            end.receive_note = "its jitter buffer over the call: " + jitter_buffer_text(json::object(), stats);
        }
        peer_.command({{"cmd", "close"}}, PEER_TIMEOUT);
        return end;
    }

    // Launches Chromium (the first command waits for it); its version, or "" if it failed.
    std::string launch() {
        const json reply = peer_.command({{"cmd", "stats"}}, PEER_TIMEOUT);  // answered once it is up
        for (const json& e : peer_.events()) {
            if (e.value("event", "") == "ready") return e.value("chromium", "");
        }
        (void)reply;
        return {};
    }

private:
    RemotePeer peer_;
    bool processing_;
};

// The figures of one client in one condition.
struct Figures {
    std::string failure;
    // Microphone.
    std::optional<std::uint64_t> dropped_frames;
    int dropped_events = 0;
    double call_frames = 0.0;  // 20 ms frames in the call
    std::optional<double> remote_concealed;
    std::vector<OnsetPair> mic_pairs;
    // Speaker.
    testing::SilentBlocks silent;
    std::optional<double> client_concealed;
    std::string client_concealed_note;
    std::vector<OnsetPair> speaker_pairs;
    // The freeze call.
    std::optional<double> recovery_s;
    std::optional<double> recovery_baseline_ms;  // the delay it comes back to
    std::string recovery_note;
    // Usage over the measured call.
    double cpu_percent = 0.0;
    double pss_mean_mib = 0.0;
    double pss_max_mib = 0.0;
    int processes = 0;
    double load_start = 0.0;
    double load_end = 0.0;
};

std::vector<double> delays_of(const std::vector<OnsetPair>& pairs) {
    std::vector<double> delays;
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms()) delays.push_back(*d);
    }
    return delays;
}

std::vector<double> within(const std::vector<double>& times, double from, double until) {
    std::vector<double> out;
    for (double t : times) {
        if (t >= from && t < until) out.push_back(t);
    }
    return out;
}

std::vector<double> json_times(const json& list) {
    std::vector<double> out;
    if (list.is_array()) {
        for (const auto& v : list) out.push_back(v.get<double>());
    }
    return out;
}

// Where a stretch that should be a steady tone is silent: each silent 10 ms block's start,
// in ms from the start of the stretch.
std::vector<double> silent_block_starts(std::span<const std::int16_t> stretch) {
    std::vector<double> out;
    for (std::size_t at = 0; at + 480 <= stretch.size(); at += 480) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + 480; ++i) sum += static_cast<double>(stretch[i]) * stretch[i];
        if (std::sqrt(sum / 480.0) / 32768.0 < SILENT_BELOW) out.push_back(static_cast<double>(at) / 48.0);
    }
    return out;
}

// Onsets in a recording, as sample indices.
std::vector<std::size_t> onset_indices(const std::vector<std::int16_t>& samples) {
    std::vector<std::size_t> out;
    for (double ms : testing::burst_onsets_ms(samples, ONSET_THRESHOLD, ONSET_QUIET_MS)) {
        out.push_back(static_cast<std::size_t>(std::llround(ms * TimedRecorder::RATE_HZ / 1000.0)));
    }
    return out;
}

// Onsets in a recording, dated on the wall clock.
std::vector<double> recorded_onsets(const TimedRecorder& recorder) {
    const auto samples = recorder.samples();
    std::vector<double> out;
    for (std::size_t i : onset_indices(samples)) {
        if (auto at = recorder.wall_ms(i)) out.push_back(*at);
    }
    return out;
}

// The remote's bursts in the speaker recording, each labelled with its tone.
std::vector<testing::Onset> recorded_bursts(const TimedRecorder& recorder) {
    const auto samples = recorder.samples();
    std::vector<testing::Onset> out;
    for (std::size_t i : onset_indices(samples)) {
        if (auto at = recorder.wall_ms(i)) out.push_back({*at, testing::tone_label(samples, i, BURST_TONES_HZ)});
    }
    return out;
}

// The first `count` bursts the remote sent from `from` on, labelled by their place in its
// pattern (the test peer's "sent_burst").
std::vector<testing::Onset> sent_bursts(const json& onsets, double from, int count) {
    const auto times = json_times(onsets["sent"]);
    const json& places = onsets["sent_burst"];
    std::vector<testing::Onset> out;
    for (std::size_t k = 0; k < times.size() && out.size() < static_cast<std::size_t>(count); ++k) {
        if (times[k] < from) continue;
        const int place = places.is_array() && k < places.size() ? places[k].get<int>() : -1;
        out.push_back({times[k], place + 1});
    }
    return out;
}

// The share of silent 10 ms blocks in a stretch that should have been a steady tone: the
// silent blocks inside it, and the blocks at its ends before and after the tone.
testing::SilentBlocks steady_tone_gaps(std::span<const std::int16_t> stretch) {
    testing::SilentBlocks inside = testing::silent_blocks(stretch, 480, SILENT_BELOW, ONSET_THRESHOLD);
    const std::size_t all = stretch.size() / 480;
    for (std::size_t k = inside.blocks; k < all; ++k) inside.silent.push_back(k);
    inside.blocks = all;
    return inside;
}

// Pairs bursts sent `period_ms` apart with their onsets at the speaker.
std::vector<OnsetPair> pair_bursts(const std::vector<testing::Onset>& sent, const std::vector<testing::Onset>& heard,
                                   double period_ms) {
    const auto cycle = static_cast<double>(BURST_TONES_HZ.size());
    return testing::pair_onsets(sent, heard, cycle * period_ms - 50.0, cycle / 2.0 * period_ms - 50.0);
}

// A delay that changes along a straight line through the whole call (least squares, r² of at
// least 0.9, at least 1 ms per second): a clock running off, most often the test peer's own
// audio clock starved by the busy loops, not a client's buffering, which moves in steps. In ms
// per second of call, or nothing.
std::optional<double> steady_drift_ms_per_s(const std::vector<OnsetPair>& pairs) {
    std::vector<std::pair<double, double>> points;  // (cause in s, delay in ms)
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms()) points.emplace_back(p.cause_ms / 1000.0, *d);
    }
    if (points.size() < 8) return std::nullopt;
    const auto n = static_cast<double>(points.size());
    double mean_t = 0.0, mean_d = 0.0;
    for (const auto& [t, d] : points) {
        mean_t += t / n;
        mean_d += d / n;
    }
    double stt = 0.0, sdd = 0.0, std_ = 0.0;
    for (const auto& [t, d] : points) {
        stt += (t - mean_t) * (t - mean_t);
        sdd += (d - mean_d) * (d - mean_d);
        std_ += (t - mean_t) * (d - mean_d);
    }
    if (stt <= 0.0 || sdd <= 0.0) return std::nullopt;
    const double slope = std_ / stt;
    const double r2 = std_ * std_ / (stt * sdd);
    if (r2 < 0.9 || std::abs(slope) < 1.0) return std::nullopt;
    return slope;
}

std::string delays_text(const std::vector<OnsetPair>& pairs) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms()) {
            out << ' ' << *d;
        } else {
            out << " -";
        }
    }
    if (auto drift = steady_drift_ms_per_s(pairs)) {
        out << " (drifting steadily, " << std::showpos << *drift << std::noshowpos
            << " ms per second: a clock running off, not the client's delay; these figures are void)";
    }
    return out.str();
}

// A client's call on the remote, with the recordings running; "" when it is up.
struct CallSetup {
    std::unique_ptr<TimedRecorder> mic;
    std::unique_ptr<TimedRecorder> speaker;
    std::string failure;
};

CallSetup start_call(Client& client, RemotePeer& remote) {
    CallSetup setup;
    setup.mic = std::make_unique<TimedRecorder>("mic");
    setup.speaker = std::make_unique<TimedRecorder>("speaker.monitor");
    if (!setup.mic->started() || !setup.speaker->started()) {
        setup.failure = "parec could not be started";
        return setup;
    }
    setup.failure = client.connect(remote);
    return setup;
}

// 1. The measured call.
// Lets the call settle; for the busy condition then starts the busy loops and lets the load
// settle too.
void settle_call(Client& client, BusyLoops& loops, bool busy, const Options& options) {
    client.pump_until(SteadyClock::now() + SETTLE);
    if (busy) {
        loops.start(options.busy_loops);
        client.pump_until(SteadyClock::now() + LOAD_SETTLE);
    }
}

void measured_call(Client& client, RemotePeer& remote, MicSwitch& mic, bool busy, const Options& options,
                   Figures& f) {
    CallSetup setup = start_call(client, remote);
    if (!setup.failure.empty()) {
        f.failure = setup.failure;
        return;
    }
    BusyLoops loops;
    settle_call(client, loops, busy, options);
    const json watching = remote.command({{"cmd", "watch"}, {"threshold", ONSET_THRESHOLD}, {"quiet_ms", ONSET_QUIET_MS}},
                                         PEER_TIMEOUT);
    if (watching.value("event", "") != "watching") {
        f.failure = "the test peer cannot watch: " + watching.dump();
        loops.stop();
        client.finish();
        return;
    }

    UsageMeter usage([&client] { return client.pids(); });
    // Where a one-process client's CPU goes (the helper's threads).
    const auto client_pids = client.pids();
    ThreadMeter threads;
    if (client_pids.size() == 1) threads.start(client_pids.front());
    f.load_start = load_average();
    const json remote_before = remote.command({{"cmd", "stats"}}, PEER_TIMEOUT);
    const auto t0 = SteadyClock::now();
    const double t0_wall = wall_clock_ms();
    usage.start();
    auto next_memory = t0 + 1s;
    // Reads the client and samples its memory every second until the deadline.
    auto wait_until = [&](SteadyClock::time_point deadline) {
        while (next_memory < deadline) {
            client.pump_until(next_memory);
            usage.sample_memory();
            next_memory += 1s;
        }
        client.pump_until(deadline);
    };

    // Microphone stretch.
    std::vector<double> switched_on;
    auto at = t0 + STRETCH_GAP;
    for (int k = 0; k < options.onsets; ++k) {
        wait_until(at);
        switched_on.push_back(mic.set(true));
        wait_until(at + MIC_ON);
        mic.set(false);
        at += MIC_ON + MIC_OFF;
    }
    // Steady tone.
    at += STRETCH_GAP;
    wait_until(at);
    const json remote_mic_end = remote.command({{"cmd", "stats"}}, PEER_TIMEOUT);
    const double continuous_wall = wall_clock_ms();
    remote.command({{"cmd", "gain"}, {"value", REMOTE_GAIN}}, PEER_TIMEOUT);
    const auto end = t0 + std::chrono::seconds(options.call_s);
    const auto bursts_at = end - TAIL - std::chrono::milliseconds(options.onsets * (BURST_ON_MS + BURST_OFF_MS));
    wait_until(bursts_at);
    // Speaker stretch: the bursts replace the tone until the call ends. The tone goes silent
    // first, so that the first burst has a quiet stretch before it too.
    const double bursts_wall = wall_clock_ms();
    remote.command({{"cmd", "gain"}, {"value", 0.0}}, PEER_TIMEOUT);
    remote.command({{"cmd", "bursts"}, {"period_ms", BURST_ON_MS + BURST_OFF_MS}, {"burst_ms", BURST_ON_MS},
                    {"tones_hz", BURST_TONES_HZ}},
                   PEER_TIMEOUT);
    remote.command({{"cmd", "gain"}, {"value", REMOTE_GAIN}}, PEER_TIMEOUT);
    wait_until(end);
    f.cpu_percent = usage.stop();
    const auto thread_shares = client_pids.size() == 1 ? threads.stop() : std::vector<ThreadMeter::Share>{};
    const auto realtime = realtime_threads(client.pids());  // while the call is up
    f.pss_mean_mib = usage.pss_mean_mib();
    f.pss_max_mib = usage.pss_max_mib();
    f.processes = usage.processes();
    f.load_end = load_average();
    f.call_frames = std::chrono::duration<double>(SteadyClock::now() - t0).count() * 50.0;
    const json remote_after = remote.command({{"cmd", "stats"}}, PEER_TIMEOUT);
    const json onsets = remote.command({{"cmd", "onsets"}}, PEER_TIMEOUT);
    loops.stop();
    setup.mic->stop();
    setup.speaker->stop();
    const CallEnd call_end = client.finish();

    f.failure = call_end.failure;
    f.dropped_frames = call_end.dropped_frames;
    f.dropped_events = call_end.dropped_events;
    f.client_concealed = call_end.concealed;
    f.client_concealed_note = call_end.concealed_note;
    const double received = remote_after.value("totalSamplesReceived", 0.0) - remote_before.value("totalSamplesReceived", 0.0);
    if (received > 0) {
        f.remote_concealed =
            (remote_after.value("concealedSamples", 0.0) - remote_before.value("concealedSamples", 0.0)) / received;
    }

    // Microphone onsets, recorded, to their onsets at the remote.
    const auto mic_onsets = within(recorded_onsets(*setup.mic), t0_wall, continuous_wall);
    const double mic_period_ms = std::chrono::duration<double, std::milli>(MIC_ON + MIC_OFF).count();
    f.mic_pairs = testing::pair_onsets(mic_onsets, json_times(onsets["received"]), mic_period_ms, mic_period_ms * 0.4);
    // Remote bursts as sent to their onsets in the speaker recording.
    f.speaker_pairs = pair_bursts(sent_bursts(onsets, bursts_wall, options.onsets), recorded_bursts(*setup.speaker),
                                  BURST_ON_MS + BURST_OFF_MS);
    // The steady tone as the speaker played it.
    const auto samples = setup.speaker->samples();
    const std::size_t from = setup.speaker->index_at(
        continuous_wall + std::chrono::duration<double, std::milli>(CONTINUOUS_MARGIN).count());
    const std::size_t until = std::max(from, setup.speaker->index_at(bursts_wall));
    f.silent = steady_tone_gaps(std::span(samples).subspan(from, until - from));
    const auto silent_at = silent_block_starts(std::span(samples).subspan(from, until - from));

    // Details, for reading the table.
    std::vector<double> switch_to_onset;
    for (double onset : mic_onsets) {
        auto it = std::upper_bound(switched_on.begin(), switched_on.end(), onset);
        if (it != switched_on.begin()) switch_to_onset.push_back(onset - *(it - 1));
    }
    const Summary sw = summarise(switch_to_onset);
    std::printf("  microphone: %zu switched on; %zu onsets recorded (switch to recorded onset: median %.1f, max %.1f ms)\n",
                switched_on.size(), mic_onsets.size(), sw.median, sw.max);
    std::printf("  microphone to remote (ms):%s\n", delays_text(f.mic_pairs).c_str());
    std::printf("  the remote's jitter buffer over the microphone stretch: %s\n",
                jitter_buffer_text(remote_before, remote_mic_end).c_str());
    std::printf("  remote to speaker (ms):%s\n", delays_text(f.speaker_pairs).c_str());
    std::printf("  steady tone: %zu of %zu blocks silent; CPU %.1f %% over %d process(es), PSS %.1f MiB mean, %.1f max; "
                "load %.2f -> %.2f\n",
                f.silent.silent.size(), f.silent.blocks, f.cpu_percent, f.processes, f.pss_mean_mib, f.pss_max_mib,
                f.load_start, f.load_end);
    if (!silent_at.empty()) {
        std::printf("  silent blocks of the steady tone, ms after its first %.0f ms:",
                    std::chrono::duration<double, std::milli>(CONTINUOUS_MARGIN).count());
        for (double ms : silent_at) std::printf(" %.0f", ms);
        std::printf("\n");
    }
    if (!call_end.receive_note.empty()) std::printf("  %s\n", call_end.receive_note.c_str());
    std::printf("  real-time threads of the client:");
    for (const auto& name : realtime) std::printf(" %s;", name.c_str());
    std::printf("%s\n", realtime.empty() ? " none" : "");
    if (!thread_shares.empty()) {
        std::printf("  CPU by thread (%% of one core, wake-ups/s, ms/s waiting runnable):");
        for (const auto& t : thread_shares) {
            if (t.cpu_percent < 0.05 && t.wakeups_per_s < 1.0) continue;
            std::printf(" %s%s %.1f %% %.0f/s %.1f;", t.name.c_str(),
                        t.threads > 1 ? (" x" + std::to_string(t.threads)).c_str() : "", t.cpu_percent,
                        t.wakeups_per_s, 10.0 * t.waiting_percent);
        }
        std::printf("\n");
    }
    if (f.dropped_frames) {
        std::printf("  \"dropped\": %d events, %llu frames\n", f.dropped_events,
                    static_cast<unsigned long long>(*f.dropped_frames));
    }
    for (const auto& line : call_end.speaker_lines) std::printf("  %s\n", line.c_str());
    mic.reset_volume();
}

// 2. The freeze call: the time the remote-to-speaker delay takes to come back.
void freeze_call(Client& client, RemotePeer& remote, bool busy, const Options& options, Figures& f) {
    CallSetup setup = start_call(client, remote);
    if (!setup.failure.empty()) {
        f.recovery_note = "no call: " + setup.failure;
        return;
    }
    BusyLoops loops;
    settle_call(client, loops, busy, options);
    remote.command({{"cmd", "watch"}, {"threshold", ONSET_THRESHOLD}, {"quiet_ms", ONSET_QUIET_MS}}, PEER_TIMEOUT);
    const int period_ms = FREEZE_BURST_ON_MS + FREEZE_BURST_OFF_MS;
    const auto count = static_cast<int>((FREEZE_AFTER + OBSERVE_AFTER) / std::chrono::milliseconds(period_ms));
    const auto start = SteadyClock::now();
    const double start_wall = wall_clock_ms();
    remote.command({{"cmd", "bursts"}, {"period_ms", period_ms}, {"burst_ms", FREEZE_BURST_ON_MS},
                    {"tones_hz", BURST_TONES_HZ}},
                   PEER_TIMEOUT);
    remote.command({{"cmd", "gain"}, {"value", REMOTE_GAIN}}, PEER_TIMEOUT);
    client.pump_until(start + FREEZE_AFTER);
    const auto pids = client.pids();
    const double frozen_wall = wall_clock_ms();
    freeze(pids, FREEZE);
    const double continued_wall = wall_clock_ms();
    client.pump_until(start + std::chrono::milliseconds(count * period_ms) + 1s);
    const json onsets = remote.command({{"cmd", "onsets"}}, PEER_TIMEOUT);
    loops.stop();
    setup.mic->stop();
    setup.speaker->stop();
    const CallEnd end = client.finish();

    const auto pairs = pair_bursts(sent_bursts(onsets, start_wall, count), recorded_bursts(*setup.speaker), period_ms);
    std::vector<double> before;
    for (const auto& p : pairs) {
        if (p.effect_ms && *p.effect_ms < frozen_wall) before.push_back(*p.delay_ms());
    }
    std::printf("  freeze of %zu process(es) for %.0f ms; remote to speaker (ms):%s\n", pids.size(),
                continued_wall - frozen_wall, delays_text(pairs).c_str());
    if (!end.failure.empty()) std::printf("  after the freeze call: %s\n", end.failure.c_str());
    if (before.size() < BASELINE_BURSTS) {
        f.recovery_note = "too few bursts before the freeze";
        return;
    }
    // The delay just before the freeze (it may drift earlier in the call).
    const double baseline = summarise(std::vector<double>(before.end() - BASELINE_BURSTS, before.end())).median;
    f.recovery_baseline_ms = baseline;
    // The first burst after the freeze that starts BACK_FOR_BURSTS in a row within
    // BACK_WITHIN_MS of the baseline. (Later moves of a jitter buffer that follows the load
    // are not the freeze's doing.)
    const auto first_run_after_freeze = [&](const std::function<bool(const OnsetPair&)>& good) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i + BACK_FOR_BURSTS <= pairs.size() && !found; ++i) {
            if (pairs[i].effect_ms && *pairs[i].effect_ms < frozen_wall) continue;
            if (std::all_of(pairs.begin() + static_cast<std::ptrdiff_t>(i),
                            pairs.begin() + static_cast<std::ptrdiff_t>(i + BACK_FOR_BURSTS), good)) {
                found = i;
            }
        }
        return found;
    };
    const auto back = first_run_after_freeze([&](const OnsetPair& p) {
        const auto d = p.delay_ms();
        return d && std::abs(*d - baseline) <= BACK_WITHIN_MS;
    });
    // A delay that falls further, below the baseline (which load may have raised before the
    // freeze), is not "back" by the rule above; this says when the freeze's added delay was gone.
    const auto no_higher = first_run_after_freeze([&](const OnsetPair& p) {
        const auto d = p.delay_ms();
        return d && *d - baseline <= BACK_WITHIN_MS;
    });
    char lower_text[64] = "";
    if (no_higher && no_higher != back) {
        std::snprintf(lower_text, sizeof lower_text, ", no higher than +%.0f ms after %.1f s", BACK_WITHIN_MS,
                      std::max(0.0, (*pairs[*no_higher].effect_ms - continued_wall) / 1000.0));
    }
    double worst = 0.0;
    for (const auto& p : pairs) {
        if (auto d = p.delay_ms(); d && p.cause_ms >= frozen_wall - period_ms) worst = std::max(worst, *d - baseline);
    }
    // Where the delay ended up: the median of the last bursts heard.
    const auto all = delays_of(pairs);
    const double last = all.size() >= BASELINE_BURSTS
                            ? summarise(std::vector<double>(all.end() - BASELINE_BURSTS, all.end())).median
                            : baseline;
    char text[240];
    if (!back) {
        std::snprintf(text, sizeof text, "not back within %.0f s (baseline %.1f ms, up to +%.0f ms, at the end %+.0f ms%s)",
                      std::chrono::duration<double>(OBSERVE_AFTER).count(), baseline, worst, last - baseline,
                      lower_text);
        f.recovery_note = text;
        return;
    }
    f.recovery_s = std::max(0.0, (*pairs[*back].effect_ms - continued_wall) / 1000.0);
    std::snprintf(text, sizeof text, "baseline %.1f ms, up to +%.0f ms", baseline, worst);
    f.recovery_note = text;
}

// ---- The table ----

std::string percent(std::optional<double> share, int decimals = 2) {
    if (!share) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %%", decimals, *share * 100.0);
    return text;
}

std::string latency(const std::vector<OnsetPair>& pairs, bool p90) {
    const auto delays = delays_of(pairs);
    if (delays.empty()) return "n/a";
    const Summary s = summarise(delays);
    char text[48];
    if (p90) {
        std::snprintf(text, sizeof text, "%.1f ms", s.p90);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms (%zu/%zu)", s.median, delays.size(), pairs.size());
    }
    return text;
}

struct Column {
    std::string title;
    const Figures* figures;
    bool helper;
    bool busy;
};

void print_table(const std::vector<Column>& columns) {
    struct Row {
        std::string label;
        std::string target;
        std::function<std::string(const Column&)> cell;
    };
    const std::vector<Row> rows = {
        {"mic: frames shed (\"dropped\")", "idle 0; busy <= 0.5 %",
         [](const Column& c) {
             if (!c.figures->dropped_frames) return std::string("-");
             const double frames = static_cast<double>(*c.figures->dropped_frames);
             return std::to_string(*c.figures->dropped_frames) + " (" +
                    percent(frames / std::max(c.figures->call_frames, 1.0)) + ")";
         }},
        {"mic: \"dropped\" events", "idle 0",
         [](const Column& c) { return c.figures->dropped_frames ? std::to_string(c.figures->dropped_events) : "-"; }},
        {"mic: concealed by the remote", "busy <= 0.5 %", [](const Column& c) { return percent(c.figures->remote_concealed); }},
        {"mic -> remote: median (n)", "<= Chromium's", [](const Column& c) { return latency(c.figures->mic_pairs, false); }},
        {"mic -> remote: p90", "", [](const Column& c) { return latency(c.figures->mic_pairs, true); }},
        {"speaker: silent 10 ms blocks", "idle 0; busy <= 0.5 %",
         [](const Column& c) {
             return percent(c.figures->silent.share()) + " (" + std::to_string(c.figures->silent.silent.size()) + ")";
         }},
        {"speaker: concealed by the client", "",
         [](const Column& c) {
             return c.figures->client_concealed ? percent(c.figures->client_concealed) : c.figures->client_concealed_note;
         }},
        {"remote -> speaker: median (n)", "<= Chromium's",
         [](const Column& c) { return latency(c.figures->speaker_pairs, false); }},
        {"remote -> speaker: p90", "", [](const Column& c) { return latency(c.figures->speaker_pairs, true); }},
        {"recovery after 200 ms freeze (to)", "<= 3 s",
         [](const Column& c) {
             char text[48];
             const double to = c.figures->recovery_baseline_ms.value_or(0.0);
             if (!c.figures->recovery_s) {
                 std::snprintf(text, sizeof text, "not back (%.0f ms)", to);
             } else {
                 std::snprintf(text, sizeof text, "%.1f s (%.0f ms)", *c.figures->recovery_s, to);
             }
             return c.figures->recovery_baseline_ms ? std::string(text) : std::string("n/a");
         }},
        {"CPU, % of one core", "<= 7.2 % (aim 5 %)",
         [](const Column& c) {
             char text[32];
             std::snprintf(text, sizeof text, "%.1f %%", c.figures->cpu_percent);
             return std::string(text);
         }},
        {"PSS, MiB (mean; processes)", "",
         [](const Column& c) {
             char text[48];
             std::snprintf(text, sizeof text, "%.1f (%d)", c.figures->pss_mean_mib, c.figures->processes);
             return std::string(text);
         }},
        {"load average at start", "",
         [](const Column& c) {
             char text[32];
             std::snprintf(text, sizeof text, "%.2f", c.figures->load_start);
             return std::string(text);
         }},
    };
    const int label_w = 34, target_w = 24, cell_w = 19;
    std::printf("\n%-*s %-*s", label_w, "", target_w, "target (helper)");
    for (const auto& c : columns) std::printf(" %*s", cell_w, c.title.c_str());
    std::printf("\n");
    for (const auto& row : rows) {
        std::printf("%-*s %-*s", label_w, row.label.c_str(), target_w, row.target.c_str());
        for (const auto& c : columns) {
            std::string text = c.figures->failure.empty() || row.label.rfind("recovery", 0) == 0 ? row.cell(c) : "failed";
            if (text.size() > static_cast<std::size_t>(cell_w)) text = text.substr(0, cell_w);
            std::printf(" %*s", cell_w, text.c_str());
        }
        std::printf("\n");
    }
}

// The helper's figures against the issues' targets, one line each.
void print_verdicts(const std::vector<Column>& columns) {
    std::printf("\nhelper against the targets:\n");
    auto chromium_of = [&](const Column& helper) -> const Figures* {
        for (const auto& c : columns) {
            if (!c.helper && c.busy == helper.busy) return c.figures;
        }
        return nullptr;
    };
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    for (const auto& c : columns) {
        if (!c.helper) continue;
        const Figures& f = *c.figures;
        const char* cond = c.busy ? "busy" : "idle";
        if (!f.failure.empty()) {
            std::printf("  %s: the call failed: %s\n", cond, f.failure.c_str());
            continue;
        }
        const double shed = f.dropped_frames ? static_cast<double>(*f.dropped_frames) / std::max(f.call_frames, 1.0) : 0;
        if (!c.busy) {
            std::printf("  idle: 0 frames shed, 0 \"dropped\": %s\n", verdict(f.dropped_frames == 0u && f.dropped_events == 0));
            std::printf("  idle: no silent block: %s\n", verdict(f.silent.silent.empty() && f.silent.blocks > 0));
        } else {
            const double concealed = f.remote_concealed.value_or(1.0);
            std::printf("  busy: <= 0.5 %% shed or concealed (shed %.2f %%, concealed %.2f %%): %s\n", shed * 100,
                        concealed * 100, verdict(shed <= BUSY_SHARE_TARGET && concealed <= BUSY_SHARE_TARGET));
            std::printf("  busy: <= 0.5 %% silent blocks (%.2f %%): %s\n", f.silent.share() * 100,
                        verdict(f.silent.blocks > 0 && f.silent.share() <= BUSY_SHARE_TARGET));
        }
        if (const Figures* ref = chromium_of(c); ref && ref->failure.empty()) {
            const auto mine_up = delays_of(f.mic_pairs), theirs_up = delays_of(ref->mic_pairs);
            const auto mine_down = delays_of(f.speaker_pairs), theirs_down = delays_of(ref->speaker_pairs);
            if (!mine_up.empty() && !theirs_up.empty()) {
                const double a = summarise(mine_up).median, b = summarise(theirs_up).median;
                std::printf("  %s: mic -> remote median %.1f ms <= Chromium's %.1f ms: %s\n", cond, a, b, verdict(a <= b));
            }
            if (!mine_down.empty() && !theirs_down.empty()) {
                const double a = summarise(mine_down).median, b = summarise(theirs_down).median;
                std::printf("  %s: remote -> speaker median %.1f ms <= Chromium's %.1f ms: %s\n", cond, a, b,
                            verdict(a <= b));
            }
        }
        std::printf("  %s: back within 20 ms of the delay within 3 s of a 200 ms freeze (%s): %s\n", cond,
                    f.recovery_s ? (std::to_string(*f.recovery_s).substr(0, 4) + " s; " + f.recovery_note).c_str()
                                 : f.recovery_note.c_str(),
                    verdict(f.recovery_s && *f.recovery_s <= RECOVERY_TARGET_S));
        if (!c.busy) {
            std::printf("  idle: CPU %.1f %% <= %.1f %% (aim %.0f %%): %s%s\n", f.cpu_percent, CPU_TARGET, CPU_AIM,
                        verdict(f.cpu_percent <= CPU_TARGET), f.cpu_percent <= CPU_AIM ? ", aim met" : "");
        }
    }
}

bool parse_options(int argc, char** argv, Options& o) {
    auto list_has = [](const std::string& list, const std::string& item) {
        std::istringstream in(list);
        for (std::string part; std::getline(in, part, ',');) {
            if (part == item) return true;
        }
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--processing") {
            o.processing = true;
        } else if (arg == "--as-user") {
            o.as_user = true;
        } else if (arg == "--call-s" && has_value) {
            o.call_s = std::atoi(argv[++i]);
        } else if (arg == "--onsets" && has_value) {
            o.onsets = std::atoi(argv[++i]);
        } else if (arg == "--busy-loops" && has_value) {
            o.busy_loops = std::atol(argv[++i]);
        } else if (arg == "--conditions" && has_value) {
            const std::string list = argv[++i];
            o.idle = list_has(list, "idle");
            o.busy = list_has(list, "busy");
        } else if (arg == "--clients" && has_value) {
            const std::string list = argv[++i];
            o.helper = list_has(list, "helper");
            o.chromium = list_has(list, "chromium");
        } else {
            return false;
        }
    }
    const double needed_s = 0.5 + o.onsets * 1.25 + 0.5 + o.onsets * 1.0 + 0.5 + 5.0 + 1.0;
    if (o.onsets < 10 || o.call_s < needed_s) {
        std::fprintf(stderr, "whole call bench: --onsets must be >= 10 and the call long enough for them "
                             "(%d onsets need --call-s >= %.0f)\n",
                     o.onsets, std::ceil(needed_s));
        return false;
    }
    if (o.busy_loops <= 0) o.busy_loops = sysconf(_SC_NPROCESSORS_ONLN);
    return (o.idle || o.busy) && (o.helper || o.chromium);
}

}  // namespace
}  // namespace varnel::bench

int main(int argc, char** argv) {
    using namespace varnel::bench;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: varnel_whole_call_bench [--call-s S] [--onsets N] [--conditions idle,busy] "
                     "[--clients helper,chromium] [--busy-loops N] [--processing] [--as-user]\n");
        return 2;
    }

    // The private sound server: every client of this process and its children uses it.
    varnel::testing::PulseServer server;
    if (!server.started()) {
        std::fprintf(stderr, "whole call bench: %s\n", server.error().c_str());
        return 1;
    }
    server.set_environment();
    MicSwitch mic;
    if (!mic.find()) {
        std::fprintf(stderr, "whole call bench: the sound server has no sine microphone\n");
        return 1;
    }
    mic.set(false);

    std::printf("whole call bench: helper %s; %d s calls, %d onsets each way; busy = %ld busy loops\n",
                varnel::testing::helper_binary().c_str(), options.call_s, options.onsets, options.busy_loops);
    std::printf("load average at start: %.2f (%ld cores)\n", load_average(), sysconf(_SC_NPROCESSORS_ONLN));
    const auto server_realtime = realtime_threads({server.pid()});
    std::printf("real-time threads of the sound server:");
    for (const auto& name : server_realtime) std::printf(" %s;", name.c_str());
    std::printf("%s\n", server_realtime.empty() ? " none" : "");

    RemotePeer remote;
    std::unique_ptr<ChromiumClient> chromium;
    if (options.chromium) {
        chromium = std::make_unique<ChromiumClient>(options.processing);
        const std::string version = chromium->launch();
        if (version.empty()) {
            std::fprintf(stderr, "whole call bench: the client Chromium did not start\n");
            return 1;
        }
        std::printf("browser client: Chromium %s (getUserMedia, audio processing %s)\n", version.c_str(),
                    options.processing ? "on" : "off");
    }
    // --as-user: the helper as a desktop user runs it, the user nobody with RLIMIT_RTPRIO 0 asking
    // RealtimeKit (on a private system bus) for its audio threads' real-time priority.
    std::unique_ptr<varnel::testing::RealtimeKitBus> realtime_kit;
    std::vector<std::string> helper_command{varnel::testing::helper_binary()};
    std::map<std::string, std::string> helper_env;
    if (options.as_user) {
        realtime_kit = std::make_unique<varnel::testing::RealtimeKitBus>();
        if (!realtime_kit->started()) {
            std::fprintf(stderr, "whole call bench: %s\n", realtime_kit->error().c_str());
            return 1;
        }
        helper_command = varnel::testing::as_unprivileged_user(helper_command);
        helper_env = realtime_kit->env();
        // That user reaches the private sound server: its folder and cookie.
        chmod(server.dir().c_str(), 0711);
        chmod((server.dir() / "cookie").c_str(), 0644);
        std::printf("helper: as the user nobody (RLIMIT_RTPRIO 0), RealtimeKit on a private system bus\n");
    }
    HelperClient helper(helper_command, helper_env);
    std::vector<Client*> clients;
    if (options.helper) clients.push_back(&helper);
    if (chromium) clients.push_back(chromium.get());

    std::vector<bool> conditions;
    if (options.idle) conditions.push_back(false);
    if (options.busy) conditions.push_back(true);
    std::vector<std::unique_ptr<Figures>> results;
    std::vector<Column> columns;
    for (bool busy : conditions) {
        std::vector<Figures*> these;
        for (Client* client : clients) {
            results.push_back(std::make_unique<Figures>());
            these.push_back(results.back().get());
            columns.push_back({client->name() + (busy ? " busy" : " idle"), these.back(), client == &helper, busy});
            std::printf("\n== %s, %s: the %d s call\n", client->name().c_str(), busy ? "busy cores" : "idle",
                        options.call_s);
            measured_call(*client, remote, mic, busy, options, *these.back());
            if (!these.back()->failure.empty()) std::printf("  failed: %s\n", these.back()->failure.c_str());
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            std::printf("\n== %s, %s: the freeze call\n", clients[i]->name().c_str(), busy ? "busy cores" : "idle");
            freeze_call(*clients[i], remote, busy, options, *these[i]);
            std::printf("  recovery: %s\n", these[i]->recovery_s
                                                ? (std::to_string(*these[i]->recovery_s) + " s; " + these[i]->recovery_note).c_str()
                                                : these[i]->recovery_note.c_str());
        }
    }

    print_table(columns);
    print_verdicts(columns);
    std::printf("\nload average at the end: %.2f\n", load_average());
    bool failed = false;
    for (const auto& r : results) failed = failed || !r->failure.empty();
    return failed ? 1 : 0;
}
