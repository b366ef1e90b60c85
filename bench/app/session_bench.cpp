// Whole-session figures with the real stack: the helper binary, a private PulseAudio server
// (sine microphone, null speaker) and the test peer (headless Chromium) as the voice service.
//
//   1. "offer" command to "offer" event: the helper idles 1 s after its start (as when the
//      parent starts it ahead of the call), then is asked for its offer; repeated runs. Also
//      cold: the offer asked for immediately after the process started.
//   2. The helper's resident memory and CPU time over a two-way call (the test peer answers
//      with a tone; our microphone is the server's sine).
//   3. The microphone backlog over a long call: the session loop runs in this process with the
//      real devices and peer, and a clock that records the capture ring's fill each time the
//      loop takes a frame. Reported per interval of the call, with its trend.
//
// It needs a network namespace (host candidates for both peers) and PULSE_SERVER naming a
// private sound server; scripts/bench-session.sh provides both and builds this program.
//
//   varnel_session_bench [--quick] [--offers N] [--cold N] [--call-s S] [--backlog-s S]
//                        [--interval-s S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/session_loop.hpp"
#include "audio/device_backend/device_backend.hpp"
#include "backlog_probe.hpp"
#include "dsp/clock.hpp"
#include "dsp/frame.hpp"
#include "helper_process.hpp"
#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"
#include "process_usage.hpp"
#include "remote_peer.hpp"
#include "summary.hpp"
#include "test_paths.hpp"

namespace varnel::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using testing::EventSummary;
using testing::HelperProcess;
using testing::RemotePeer;

constexpr auto EVENT_TIMEOUT = 30s;
constexpr auto PEER_TIMEOUT = 90s;  // the test peer's replies (its first answer launches Chromium)
// The test peer answers with a 660 Hz voice.
const json VOICE = {{"tone_hz", 660}, {"gain", 0.3}};
constexpr double SAMPLES_PER_MS = 48.0;
constexpr double BACKLOG_TARGET_SAMPLES = 1920;  // 40 ms

struct Options {
    int offers = 10;
    int cold = 3;
    int call_s = 30;
    int backlog_s = 300;
    int interval_s = 60;
};

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What the in-process session reported while we waited for something else, counted as the
// harness counts the binary's events.
void tally(EventSummary& summary, const Event& e) {
    if (std::holds_alternative<EventLevels>(e)) ++summary.levels;
    if (const auto* d = std::get_if<EventDropped>(&e)) {
        ++summary.dropped_events;
        summary.dropped_frames += d->frames;
    }
    if (const auto* err = std::get_if<EventError>(&e); err && summary.errors++ == 0) summary.first_error = err->message;
    if (const auto* c = std::get_if<EventClosed>(&e)) summary.closed = std::string(close_reason_text(c->reason));
}

void print_events(const EventSummary& summary) {
    std::printf("  events during the call: levels %d, dropped frames %llu, errors %d%s%s\n", summary.levels,
                static_cast<unsigned long long>(summary.dropped_frames), summary.errors,
                summary.errors ? " — first: " : "", summary.first_error.c_str());
}

bool fail(const std::string& what, const std::string& detail = {}) {
    std::fprintf(stderr, "session bench: %s\n%s\n", what.c_str(), detail.c_str());
    return false;
}

// 1. "offer" command to "offer" event.
bool bench_offers(const Options& options) {
    std::vector<double> warm, cold;
    for (int run = 0; run < options.offers + options.cold; ++run) {
        const bool is_cold = run >= options.offers;
        HelperProcess helper;
        // The parent starts the helper ahead of the call; the offer comes a second later.
        if (!is_cold) std::this_thread::sleep_for(1s);
        const auto asked = SteadyClock::now();
        if (auto offer = helper.offer(); !offer) return fail("no \"offer\" event", offer.error());
        (is_cold ? cold : warm).push_back(ms_between(asked, SteadyClock::now()));
        if (const Status stopped = helper.stop(); !stopped) return fail("the helper did not stop cleanly", stopped.error());
    }

    std::printf("\n== \"offer\" command -> \"offer\" event (real binary, private sound server)\n");
    auto print_runs = [](const char* label, const std::vector<double>& runs) {
        const Summary s = summarise(runs);
        std::printf("  %-26s runs %zu  median %7.1f ms  worst %7.1f ms  best %7.1f ms\n    each:", label, s.count,
                    s.median, s.max, s.min);
        for (double ms : runs) std::printf(" %.1f", ms);
        std::printf("\n");
    };
    print_runs("after 1 s idle:", warm);
    print_runs("cold (asked at start):", cold);
    std::printf("  target: median after 1 s idle <= 100 ms: %s\n",
                summarise(warm).median <= 100.0 ? "met" : "NOT met");
    return true;
}

// 2. Memory and CPU of the helper process over a two-way call.
bool bench_call(const Options& options, RemotePeer& remote) {
    HelperProcess helper;
    if (const Status up = helper.connect(remote, VOICE); !up) return fail("the call did not come up", up.error());
    const std::size_t call_from = helper.event_count();  // count the call only
    const auto start = read_usage(helper.pid());
    helper.pump_until(SteadyClock::now() + std::chrono::seconds(options.call_s));
    const auto end = read_usage(helper.pid());
    const json stats = remote.command({{"cmd", "stats"}}, PEER_TIMEOUT);
    const EventSummary call = helper.summary(call_from);
    const Status stopped = helper.stop();
    if (!start || !end) return fail("could not read /proc of the helper");
    if (call.closed) return fail("the call ended early: " + *call.closed, helper.stderr_text());

    std::printf("\n== helper process over a %d s two-way call (test peer sends a 660 Hz tone)\n", options.call_s);
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf("  %-8s %10s %10s\n", "", "start", "end");
    std::printf("  %-8s %7.1f MB %7.1f MB\n", "VmRSS", mb(start->rss_kb), mb(end->rss_kb));
    std::printf("  %-8s %7.1f MB %7.1f MB\n", "VmHWM", mb(start->hwm_kb), mb(end->hwm_kb));
    std::printf("  %-8s %10ld %10ld\n", "threads", start->threads, end->threads);
    std::printf("  CPU over the call: %.1f %% of one core (%.2f s in %.1f s)\n", cpu_percent(*start, *end),
                end->cpu_s - start->cpu_s, ms_between(start->at, end->at) / 1000.0);
    print_events(call);
    std::printf("  test peer: %lld packets received (connection total), %lld lost, codec %s\n",
                stats.value("packetsReceived", 0LL), stats.value("packetsLost", 0LL),
                stats.value("codec", std::string("?")).c_str());
    if (!stopped) return fail("the helper did not stop cleanly", stopped.error());
    return true;
}

// Takes events until one satisfies pred or the deadline passes; everything is tallied.
std::optional<Event> next_event(Receiver<Event>& events, EventSummary& summary, SteadyClock::time_point deadline,
                                const std::function<bool(const Event&)>& pred) {
    while (auto e = events.recv_until(deadline)) {
        tally(summary, *e);
        if (pred(*e)) return e;
    }
    return std::nullopt;
}

template <class T>
bool is(const Event& e) {
    return std::holds_alternative<T>(e);
}

void print_backlog_row(const std::string& label, const std::vector<BacklogProbe::Reading>& readings) {
    std::vector<double> queued;
    std::size_t no_frame = 0;
    std::uint64_t max_gap = 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        queued.push_back(static_cast<double>(readings[i].queued));
        if (readings[i].queued < FRAME_SAMPLES) ++no_frame;
        if (i > 0) max_gap = std::max(max_gap, readings[i].at_ms - readings[i - 1].at_ms);
    }
    const Summary s = summarise(queued);
    std::printf("  %-14s %6zu %8zu %6.0f %6.0f %6.0f %6.0f   %5.1f %5.1f %5.1f %6llu\n", label.c_str(), s.count,
                no_frame, s.min, s.median, s.p95, s.max, s.median / SAMPLES_PER_MS, s.p95 / SAMPLES_PER_MS,
                s.max / SAMPLES_PER_MS, static_cast<unsigned long long>(max_gap));
}

// Least-squares slope of the backlog over time, in samples per minute.
double backlog_slope_per_min(const std::vector<BacklogProbe::Reading>& readings) {
    if (readings.size() < 2) return 0.0;
    double mt = 0, mq = 0;
    for (const auto& r : readings) {
        mt += static_cast<double>(r.at_ms);
        mq += static_cast<double>(r.queued);
    }
    const auto n = static_cast<double>(readings.size());
    mt /= n;
    mq /= n;
    double cov = 0, var = 0;
    for (const auto& r : readings) {
        const double dt = static_cast<double>(r.at_ms) - mt;
        cov += dt * (static_cast<double>(r.queued) - mq);
        var += dt * dt;
    }
    return var > 0 ? cov / var * 60000.0 : 0.0;
}

// The microphone's delivery rate into the ring and the loop's take, in samples per second,
// over the readings from `from` on. A tick that finds a whole frame takes exactly one, so the
// samples delivered up to a tick are the ones queued then plus every frame taken before.
struct Rates {
    double delivered = 0.0;
    double taken = 0.0;
};
Rates rates_from(const std::vector<BacklogProbe::Reading>& readings, std::uint64_t from) {
    std::uint64_t taken = 0;
    std::optional<BacklogProbe::Reading> first;
    std::uint64_t taken_at_first = 0;
    Rates rates;
    for (const auto& r : readings) {
        if (r.at_ms >= from) {
            if (!first) {
                first = r;
                taken_at_first = taken;
            } else if (r.at_ms > first->at_ms) {
                const double seconds = static_cast<double>(r.at_ms - first->at_ms) / 1000.0;
                const auto delivered = static_cast<double>(taken + r.queued) -
                                       static_cast<double>(taken_at_first + first->queued);
                rates = {delivered / seconds, static_cast<double>(taken - taken_at_first) / seconds};
            }
        }
        if (r.queued >= FRAME_SAMPLES) taken += FRAME_SAMPLES;
    }
    return rates;
}

// 3. The microphone backlog over a long call, the session loop in this process.
bool bench_backlog(const Options& options, RemotePeer& remote) {
    warm_up_peer_stack();  // as the process entry does

    Pipes pipes = Pipes::create();
    const auto expected_ticks = static_cast<std::size_t>(options.backlog_s + 60) * 50;
    auto probe = std::make_shared<BacklogProbe>(pipes.capture, expected_ticks);
    auto [input, input_rx] = make_channel<Input>();
    auto [event_tx, events] = make_channel<Event>();
    SessionLoopArgs args{std::move(input_rx), std::move(event_tx), pipes, std::make_unique<DeviceBackend>(),
                         create_peer, EchoGateSettings{}, probe};
    std::thread loop([args = std::move(args)]() mutable { run(std::move(args)); });

    EventSummary tally;
    std::string failure;
    std::uint64_t ready_ms = 0;
    const auto deadline = [] { return SteadyClock::now() + EVENT_TIMEOUT; };
    input.send(InputLine{R"({"type":"offer"})"});
    auto offer = next_event(events, tally, deadline(), is<EventOffer>);
    if (!offer) {
        failure = "no offer from the in-process session (" + tally.first_error + ")";
    } else {
        auto answer = remote.answer(std::get<EventOffer>(*offer).sdp, VOICE);
        if (!answer) {
            failure = answer.error();
        } else {
            input.send(InputLine{json{{"type", "answer"}, {"sdp", *answer}}.dump()});
            if (!next_event(events, tally, deadline(), is<EventReady>)) {
                failure = "no \"ready\" from the in-process session (" + tally.first_error + ")";
            } else {
                ready_ms = now_ms();
                tally = EventSummary{};  // count the call only
                next_event(events, tally, SteadyClock::now() + std::chrono::seconds(options.backlog_s), is<EventClosed>);
                if (tally.closed) failure = "the call ended early: " + *tally.closed;
            }
        }
    }
    const EventSummary call_tally = tally;
    input.send(InputLine{R"({"type":"stop"})"});
    next_event(events, tally, deadline(), is<EventClosed>);
    loop.join();  // the loop has returned: the probe's readings are ours now
    if (!failure.empty()) return fail(failure);

    std::vector<BacklogProbe::Reading> before_ready;
    std::vector<std::vector<BacklogProbe::Reading>> intervals;
    std::vector<BacklogProbe::Reading> call;
    const std::uint64_t interval_ms = static_cast<std::uint64_t>(options.interval_s) * 1000;
    const std::uint64_t call_end_ms = ready_ms + static_cast<std::uint64_t>(options.backlog_s) * 1000;
    for (auto r : probe->readings()) {
        if (r.at_ms < ready_ms) {
            before_ready.push_back(r);
        } else if (r.at_ms < call_end_ms) {
            r.at_ms -= ready_ms;
            const auto k = static_cast<std::size_t>(r.at_ms / interval_ms);
            if (intervals.size() <= k) intervals.resize(k + 1);
            intervals[k].push_back(r);
            call.push_back(r);
        }
    }

    std::printf("\n== microphone backlog over a %d s call (session loop in process, real devices and peer)\n",
                options.backlog_s);
    std::printf("  samples in the capture ring when the loop takes a frame (the frame included), 48 kHz;\n"
                "  %d ticks per interval when none is missed; gap: longest time between two ticks\n",
                options.interval_s * 50);
    std::printf("  %-14s %6s %8s %6s %6s %6s %6s   %5s %5s %5s %6s\n", "interval", "ticks", "no-frame", "min",
                "median", "p95", "max", "med", "p95", "max", "gap");
    std::printf("  %-14s %6s %8s %6s %6s %6s %6s   %5s %5s %5s %6s\n", "", "", "", "", "(samples)", "", "", "(ms)",
                "", "", "max ms");
    print_backlog_row("before ready", before_ready);
    for (std::size_t k = 0; k < intervals.size(); ++k) {
        const auto from = k * static_cast<std::size_t>(options.interval_s);
        print_backlog_row(std::to_string(from) + "-" + std::to_string(from + static_cast<std::size_t>(options.interval_s)) +
                              " s",
                          intervals[k]);
    }
    print_backlog_row("whole call", call);
    const Summary first = summarise([&] {
        std::vector<double> q;
        for (const auto& r : intervals.front()) q.push_back(static_cast<double>(r.queued));
        return q;
    }());
    const Summary last = summarise([&] {
        std::vector<double> q;
        for (const auto& r : intervals.back()) q.push_back(static_cast<double>(r.queued));
        return q;
    }());
    std::printf("  trend: least-squares slope %+.1f samples/min; median last interval - first: %+.0f samples\n",
                backlog_slope_per_min(call), last.median - first.median);
    std::printf("  ticks: %zu over the call, %.0f expected at 50 per second\n", call.size(),
                options.backlog_s * 50.0);
    const Rates rates = rates_from(probe->readings(), ready_ms);
    std::printf("  over the call the microphone delivered %.1f samples/s and the loop took %.1f samples/s\n",
                rates.delivered, rates.taken);
    print_events(call_tally);
    const Summary whole = summarise([&] {
        std::vector<double> q;
        for (const auto& r : call) q.push_back(static_cast<double>(r.queued));
        return q;
    }());
    std::printf("  target: <= %.0f samples (40 ms) at steady state: p95 %.0f, max %.0f -> %s\n", BACKLOG_TARGET_SAMPLES,
                whole.p95, whole.max, whole.p95 <= BACKLOG_TARGET_SAMPLES ? "met" : "NOT met");
    return true;
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int& out) {
            if (i + 1 >= argc) return false;
            out = std::atoi(argv[++i]);
            return out > 0;
        };
        if (arg == "--quick") {
            o = Options{5, 2, 10, 30, 10};
        } else if (!((arg == "--offers" && number(o.offers)) || (arg == "--cold" && number(o.cold)) ||
                     (arg == "--call-s" && number(o.call_s)) || (arg == "--backlog-s" && number(o.backlog_s)) ||
                     (arg == "--interval-s" && number(o.interval_s)))) {
            std::fprintf(stderr,
                         "usage: varnel_session_bench [--quick] [--offers N] [--cold N] [--call-s S] "
                         "[--backlog-s S] [--interval-s S]\n");
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace varnel::bench

int main(int argc, char** argv) {
    using namespace varnel::bench;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // tables interleave with the helpers' diagnostics
    Options options;
    if (!parse_options(argc, argv, options)) return 2;
    // Never measure against whatever sound server the machine happens to run.
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0') {
        std::fprintf(stderr, "session bench: PULSE_SERVER must name a private sound server "
                             "(run scripts/bench-session.sh)\n");
        return 2;
    }
    std::printf("session bench: helper %s, sound server %s\n", varnel::testing::helper_binary().c_str(), server);

    if (!bench_offers(options)) return 1;
    // Chromium starts after the offer runs: its launch would load the machine meanwhile.
    RemotePeer remote;
    if (!bench_call(options, remote)) return 1;
    if (!bench_backlog(options, remote)) return 1;
    remote.quit();
    return 0;
}
