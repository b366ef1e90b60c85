// varnel-live: the process entry. Answers the two informational flags; otherwise starts the
// stdin reader and the stdout writer, runs one voice session on the main thread, waits until
// every event has been written and exits with status 0.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/session_loop.hpp"
#include "audio/device_backend/device_backend.hpp"
#include "main/stdio_tasks.hpp"
#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"
#include "util/diagnostics.hpp"
#include "util/realtime.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr const char* kHelp =
    "varnel-live: audio/WebRTC helper for Varnel Live.\n"
    "Speaks JSONL on stdin/stdout; see README.md.\n";
constexpr const char* kVersion = "varnel-live " VARNEL_VERSION "\n";
// How long the exit waits for standard error to take the last diagnostics.
constexpr std::chrono::milliseconds DIAGNOSTICS_FLUSH_LIMIT{500};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            std::fputs(kVersion, stdout);
            return 0;
        }
        std::fprintf(stderr, "varnel-live: unknown argument %s\n", argv[1]);
        return 2;
    }

    using namespace varnel;
    // From here on no thread waits for standard error, and the audio threads may run real-time
    // (capped); both before the first thread that uses them starts.
    start_diagnostics_writer();
    start_realtime_scheduling();
    // The WebRTC stack's first use is slow (its DTLS certificate); prepare it while the
    // parent has not yet asked for an offer.
    warm_up_peer_stack();

    auto [input_tx, input_rx] = make_channel<Input>();
    auto [event_tx, event_rx] = make_channel<Event>();
    start_stdin_reader(0, std::move(input_tx));
    std::thread writer = start_stdout_writer(1, std::move(event_rx));

    // This thread runs the session loop, which moves every microphone frame to the peer:
    // real-time where permitted (the threads it starts are not), once the peer exists. The
    // session start before that (the devices, the WebRTC pipeline) is set-up work that may
    // compute for longer than a real-time thread may without a pause.
    const PeerFactory make_peer = [](Pipes pipes, PeerEventSender events) {
        auto peer = create_peer(std::move(pipes), std::move(events));
        if (peer) (void)make_current_thread_realtime();
        return peer;
    };
    run(SessionLoopArgs{std::move(input_rx), std::move(event_tx), Pipes::create(),
                        std::make_unique<DeviceBackend>(), make_peer, EchoGateSettings{}, nullptr});

    // The call is over: what remains (and a sanitizer build's leak check) is no audio work.
    drop_current_thread_realtime();
    // The loop held the last event sender: the writer drains the queue and ends.
    writer.join();
    std::fflush(stdout);
    // Diagnostics still queued go out, unless standard error stays blocked.
    (void)flush_diagnostics(DIAGNOSTICS_FLUSH_LIMIT);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check that sanitizer builds run at exit: run it here, after the
    // session has released everything it owned (it ends the process on a leak).
    __lsan_do_leak_check();
#endif
    // The stdin reader may still be blocked on standard input, and the WebRTC stack's own
    // threads may still run: leave without running static destructors under them.
    std::_Exit(0);
}
