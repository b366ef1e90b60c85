// Whole-call benchmark: the helper beside a browser client, on an idle machine and with every
// core busy, on the direct path and over simulated networks, with the real stack: the real
// varnel-live binary, a private PulseAudio server (started here; microphone = a sine,
// speaker = a null sink recorded from its monitor) and the test peer (headless Chromium,
// tests/remote) as the voice service. The browser client is a second headless Chromium (the
// test peer's client mode, --sound-server) that captures the same microphone with
// getUserMedia, sends to the same test peer and plays its audio to the same speaker. Both
// clients make the same calls in the same run, one after the other, so the machine's noise
// hits both alike.
//
// Each client, in each condition, makes two calls:
//   1. The measured call (60 s by default), in three stretches:
//      - microphone: the remote is silent; the sine microphone is switched on and off
//        (sink-input mute), --onsets times. Each onset is found in a recording of the
//        microphone and in the audio the remote receives; the delay is their difference.
//      - continuous: the microphone is off; the remote sends a steady tone; the share of
//        silent 10 ms blocks in the speaker recording, and over its first 8 s also of blocks
//        off the tone's level by more than half.
//      - speaker: the remote's tone turns into --onsets bursts (the test peer's "bursts");
//        each onset as it enters the remote's peer connection, to its onset in a recording
//        of the speaker's monitor.
//      From applying the answer: the time until the client can talk (the helper's "ready",
//      Chromium's open data channel).
//      Over the whole call: "dropped" frames (the helper), what the remote concealed of the
//      client's audio (Chromium's inbound-rtp concealedSamples / totalSamplesReceived, over
//      the measured minute and over the call),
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
// Links (--net): every call reaches the test peer on the direct path, or each through a UDP
// relay of its own (tests/support/udp_relay.hpp) whose link model, the same both ways, is a
// profile of the network simulator (clean, wifi, lossy, bursty), impaired from the offer on.
// Every relay of a run has the same seed (--seed), so both clients' calls meet the same link;
// each call prints what its relay forwarded, dropped and reordered each way. One table per
// link, and with several links a summary of them.
//
// Every timestamp is CLOCK_REALTIME: this program's own, the recordings' (TimedRecorder) and
// the test peer's (performance.timeOrigin + performance.now() in its page).
//
// This file drives the calls; the clients are call_clients.hpp, what is made of a call
// call_analysis.hpp, the table call_table.hpp. What each figure means and how it is measured:
// bench/README.md.
//
// Needs root and a network namespace (scripts/bench-call.sh provides it and builds this).
//
//   varnel_whole_call_bench [--call-s S] [--onsets N] [--conditions idle,busy]
//                           [--clients helper,chromium] [--busy-loops N] [--processing] [--as-user]
//                           [--net direct,clean,wifi,lossy,bursty|all] [--seed N]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "call_analysis.hpp"
#include "call_clients.hpp"
#include "call_table.hpp"
#include "onset_pairs.hpp"
#include "process_set.hpp"
#include "pulse_server.hpp"
#include "realtime_kit_bus.hpp"
#include "remote_peer.hpp"
#include "subprocess.hpp"
#include "summary.hpp"
#include "test_paths.hpp"
#include "timed_recorder.hpp"
#include "udp_relay.hpp"

namespace varnel::bench {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using testing::OnsetPair;
using testing::RemotePeer;
using testing::SignallingPath;
using testing::TimedRecorder;
using testing::UdpRelay;
using testing::wall_clock_ms;

constexpr auto SETTLE = 2s;         // after the call is up, before anything is measured
constexpr auto LOAD_SETTLE = 1s;    // after the busy loops start

constexpr double REMOTE_GAIN = 0.3;

// The measured call.
constexpr auto MIC_ON = 500ms;
constexpr auto MIC_OFF = 750ms;
constexpr int BURST_ON_MS = 300;
constexpr int BURST_OFF_MS = 700;
constexpr auto STRETCH_GAP = 500ms;
constexpr auto CONTINUOUS_MARGIN = 1s;  // of the steady tone left out at its start (its way to the speaker)
constexpr auto TONE_WINDOW = std::chrono::duration<double>(TONE_WINDOW_S);  // of it looked at block by block
constexpr auto TAIL = 1s;

// The freeze call.
constexpr int FREEZE_BURST_ON_MS = 200;
constexpr int FREEZE_BURST_OFF_MS = 300;
constexpr auto FREEZE_AFTER = 4s;      // of bursts before the freeze
constexpr auto OBSERVE_AFTER = 10s;    // of bursts after it
constexpr auto FREEZE = 200ms;

// A link between the clients and the test peer: the direct path (no profile) or a network
// simulator's profile.
struct Link {
    std::string name;
    std::optional<testing::LinkProfile> profile;
};

struct Options {
    std::vector<Link> links = {{DIRECT_PATH, std::nullopt}};
    std::uint64_t seed = 17;  // as the network end-to-end tests'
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

// A profile in words, for the heading of its calls.
std::string describe(const testing::LinkProfile& p) {
    const bool stalls = p.stall_every_max_s > 0.0;
    if (p.delay_ms == 0.0 && p.jitter == testing::Jitter::None && p.loss_enter == 0.0 && !stalls) return "the relay alone";
    char text[256];
    int n = 0;
    switch (p.jitter) {
        case testing::Jitter::None:
            n = std::snprintf(text, sizeof text, "%.0f ms", p.delay_ms);
            break;
        case testing::Jitter::Exponential:
            n = std::snprintf(text, sizeof text, "%.0f ms + exponential jitter (mean %.0f ms)", p.delay_ms, p.jitter_ms);
            break;
        case testing::Jitter::Uniform:
            n = std::snprintf(text, sizeof text, "%.0f +- %.0f ms uniform jitter", p.delay_ms, p.jitter_ms);
            break;
    }
    n += std::snprintf(text + n, sizeof text - n, ", %s; ", p.keep_order ? "order kept" : "reordered");
    if (p.loss_enter == 0.0) {
        n += std::snprintf(text + n, sizeof text - n, "no loss");
    } else if (p.mean_burst_packets() <= 1.0) {
        n += std::snprintf(text + n, sizeof text - n, "%.1f %% random loss", 100.0 * p.loss_share());
    } else {
        n += std::snprintf(text + n, sizeof text - n, "%.1f %% lost in bursts of %.1f packets", 100.0 * p.loss_share(),
                           p.mean_burst_packets());
    }
    if (stalls) {
        std::snprintf(text + n, sizeof text - n, "; a %.0f-%.0f ms stall every %.0f-%.0f s", p.stall_min_ms,
                      p.stall_max_ms, p.stall_every_min_s, p.stall_every_max_s);
    }
    return text;
}

// The way one call reaches the test peer: the direct path, or a relay of its own whose link
// is the profile both ways, with the run's seed.
class CallPath {
public:
    CallPath(const Link& link, std::uint64_t seed) {
        if (!link.profile) return;
        UdpRelay::Options options;
        options.to_answerer = options.to_offerer = *link.profile;
        options.seed = seed;
        relay_ = std::make_unique<UdpRelay>(std::move(options));
    }
    SignallingPath& path() { return relay_ ? *relay_ : direct_; }

    // What the relay did to the call so far, each way (nothing on the direct path): the RTP
    // packets, which the receivers count, and every packet (ICE, DTLS, SCTP, RTCP too).
    void print() const {
        if (!relay_) return;
        const auto line = [](const char* way, const testing::DirectionCounts& c) {
            std::printf("  link %s: RTP %llu in, %llu forwarded, %llu dropped (%.2f %%), %llu reordered (%.2f %%), "
                        "%llu held, mean delay %.1f ms; every packet %llu in, %llu forwarded, %llu dropped, "
                        "%llu reordered\n",
                        way, ull(c.rtp.received), ull(c.rtp.forwarded), ull(c.rtp.dropped), 100 * c.rtp.dropped_share(),
                        ull(c.rtp.reordered), 100 * c.rtp.reordered_share(), ull(c.rtp.held), c.rtp.mean_delay_ms(),
                        ull(c.packets.received), ull(c.packets.forwarded), ull(c.packets.dropped),
                        ull(c.packets.reordered));
        };
        line("up (client -> remote)", relay_->counts(testing::Direction::ToAnswerer));
        line("down (remote -> client)", relay_->counts(testing::Direction::ToOfferer));
        if (const std::string error = relay_->error(); !error.empty()) std::printf("  relay: %s\n", error.c_str());
    }

private:
    static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

    SignallingPath direct_;
    std::unique_ptr<UdpRelay> relay_;
};

double load_average() {
    std::ifstream file("/proc/loadavg");
    double one = 0.0;
    file >> one;
    return one;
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

// A client's call on the remote, with the recordings running; "" when it is up.
struct CallSetup {
    std::unique_ptr<TimedRecorder> mic;
    std::unique_ptr<TimedRecorder> speaker;
    std::string failure;
};

CallSetup start_call(Client& client, RemotePeer& remote, SignallingPath& path) {
    CallSetup setup;
    setup.mic = std::make_unique<TimedRecorder>("mic");
    setup.speaker = std::make_unique<TimedRecorder>("speaker.monitor");
    if (!setup.mic->started() || !setup.speaker->started()) {
        setup.failure = "parec could not be started";
        return setup;
    }
    setup.failure = client.connect(remote, path);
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

void measured_call(Client& client, RemotePeer& remote, const Link& link, MicSwitch& mic, bool busy,
                   const Options& options, Figures& f) {
    CallPath path(link, options.seed);
    CallSetup setup = start_call(client, remote, path.path());
    if (!setup.failure.empty()) {
        f.failure = setup.failure;
        path.print();
        return;
    }
    f.ready_ms = client.ready_ms();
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
    // Each call is a new connection at the test peer: its totals are the call's.
    if (const double total = remote_after.value("totalSamplesReceived", 0.0); total > 0) {
        f.remote_concealed_call = remote_after.value("concealedSamples", 0.0) / total;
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
    const std::size_t tone_until = std::clamp(
        setup.speaker->index_at(continuous_wall + std::chrono::duration<double, std::milli>(CONTINUOUS_MARGIN + TONE_WINDOW).count()),
        from, until);
    f.tone = tone_blocks(std::span(samples).subspan(from, tone_until - from));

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
    std::printf("  its first %.0f s: %zu blocks at %.3f RMS; %zu silent, %zu off that level by more than %.0f %%",
                TONE_WINDOW_S, f.tone.blocks, f.tone.level, f.tone.silent.size(), f.tone.off_level.size(),
                100 * OFF_LEVEL_BY);
    if (!f.tone.off_level.empty()) {
        std::printf(", at ms");
        for (std::size_t b : f.tone.off_level) std::printf(" %zu", b * 10);
    }
    std::printf("\n");
    if (f.ready_ms) std::printf("  answer applied -> ready to talk (\"ready\"; a browser: its data channel open): %.0f ms\n", *f.ready_ms);
    if (f.remote_concealed_call) {
        std::printf("  the remote concealed %.2f %% of the client's audio over the call (%.0f of %.0f samples)\n",
                    100 * *f.remote_concealed_call, remote_after.value("concealedSamples", 0.0),
                    remote_after.value("totalSamplesReceived", 0.0));
    }
    path.print();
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
void freeze_call(Client& client, RemotePeer& remote, const Link& link, bool busy, const Options& options,
                 Figures& f) {
    CallPath path(link, options.seed);
    CallSetup setup = start_call(client, remote, path.path());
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
    std::printf("  freeze of %zu process(es) for %.0f ms; remote to speaker (ms):%s\n", pids.size(),
                continued_wall - frozen_wall, delays_text(pairs).c_str());
    if (!end.failure.empty()) std::printf("  after the freeze call: %s\n", end.failure.c_str());
    path.print();
    const Recovery recovery = recovery_after_freeze(pairs, frozen_wall, continued_wall, period_ms,
                                                    std::chrono::duration<double>(OBSERVE_AFTER).count());
    f.recovery_s = recovery.seconds;
    f.recovery_baseline_ms = recovery.baseline_ms;
    f.recovery_note = recovery.note;
}

// "direct", a profile's name, or "all" (the direct path and every profile), comma-separated.
bool parse_links(const std::string& list, std::vector<Link>& links) {
    links.clear();
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        if (name == DIRECT_PATH || name == "all") links.push_back({DIRECT_PATH, std::nullopt});
        if (name == "all") {
            for (const std::string& each : testing::profile_names()) links.push_back({each, testing::profile(each)});
        } else if (name != DIRECT_PATH) {
            const auto profile = testing::profile(name);
            if (!profile) {
                std::fprintf(stderr, "whole call bench: no link profile \"%s\"\n", name.c_str());
                return false;
            }
            links.push_back({name, profile});
        }
    }
    return !links.empty();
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
        } else if (arg == "--net" && has_value) {
            if (!parse_links(argv[++i], o.links)) return false;
        } else if (arg == "--seed" && has_value) {
            o.seed = std::strtoull(argv[++i], nullptr, 10);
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
    // The microphone's onsets, the steady tone (its margin and the window looked at), the bursts.
    const double tone_s = std::chrono::duration<double>(CONTINUOUS_MARGIN + TONE_WINDOW).count();
    const double needed_s = 0.5 + o.onsets * 1.25 + 0.5 + o.onsets * 1.0 + 0.5 + tone_s + 1.0;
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
                     "[--clients helper,chromium] [--busy-loops N] [--processing] [--as-user] "
                     "[--net direct,clean,wifi,lossy,bursty|all] [--seed N]\n");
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

    std::printf("links:");
    for (const Link& link : options.links) {
        std::printf(" %s (%s);", link.name.c_str(), link.profile ? describe(*link.profile).c_str() : "no relay");
    }
    std::printf(" seed %llu\n", static_cast<unsigned long long>(options.seed));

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
    std::vector<std::string> helper_command;  // the binary itself
    varnel::testing::Environment helper_env;
    if (options.as_user) {
        realtime_kit = std::make_unique<varnel::testing::RealtimeKitBus>();
        if (!realtime_kit->started()) {
            std::fprintf(stderr, "whole call bench: %s\n", realtime_kit->error().c_str());
            return 1;
        }
        helper_command = varnel::testing::as_unprivileged_user({varnel::testing::helper_binary()});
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
    std::vector<LinkColumns> tables;
    for (const Link& link : options.links) {
        std::printf("\n==== link: %s (%s)\n", link.name.c_str(),
                    link.profile ? describe(*link.profile).c_str() : "no relay");
        LinkColumns table{link.name, {}};
        for (bool busy : conditions) {
            std::vector<Figures*> these;
            for (Client* client : clients) {
                results.push_back(std::make_unique<Figures>());
                these.push_back(results.back().get());
                table.columns.push_back(
                    {client->name() + (busy ? " busy" : " idle"), these.back(), client == &helper, busy});
                std::printf("\n== %s, %s, %s: the %d s call\n", link.name.c_str(), client->name().c_str(),
                            busy ? "busy cores" : "idle", options.call_s);
                measured_call(*client, remote, link, mic, busy, options, *these.back());
                if (!these.back()->failure.empty()) std::printf("  failed: %s\n", these.back()->failure.c_str());
            }
            for (std::size_t i = 0; i < clients.size(); ++i) {
                std::printf("\n== %s, %s, %s: the freeze call\n", link.name.c_str(), clients[i]->name().c_str(),
                            busy ? "busy cores" : "idle");
                freeze_call(*clients[i], remote, link, busy, options, *these[i]);
                std::printf("  recovery: %s\n",
                            these[i]->recovery_s
                                ? (std::to_string(*these[i]->recovery_s) + " s; " + these[i]->recovery_note).c_str()
                                : these[i]->recovery_note.c_str());
            }
        }
        print_table(table.columns, link.name);
        print_verdicts(table.columns, link.name);
        tables.push_back(std::move(table));
    }
    if (tables.size() > 1) print_summary(tables);
    std::printf("\nload average at the end: %.2f\n", load_average());
    bool failed = false;
    for (const auto& r : results) failed = failed || !r->failure.empty();
    return failed ? 1 : 0;
}
