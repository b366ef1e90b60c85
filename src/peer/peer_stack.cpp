#include "peer/peer_stack.hpp"

#include <gst/gst.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "peer/dtls_certificate.hpp"
#include "peer/dtls_tuning.hpp"
#include "peer/gst_handle.hpp"
#include "peer/peer.hpp"
#include "util/diagnostics.hpp"
#include "util/platform.hpp"

namespace varnel {
namespace {

// Library messages are written as one line each; embedded line breaks would break the
// line-per-diagnostic contract of standard error.
std::string one_line(const char* text) {
    std::string line = text ? text : "";
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

bool worth_reporting(GLogLevelFlags level) {
    return (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
}

void report(const char* domain, const char* message) {
    write_diagnostic(one_line(domain ? domain : "glib") + ": " + one_line(message));
}

GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                            gpointer /*user_data*/) {
    if (!worth_reporting(level)) return G_LOG_WRITER_HANDLED;
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
            domain = static_cast<const char*>(fields[i].value);
        } else if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
            message = static_cast<const char*>(fields[i].value);
        }
    }
    report(domain, message);
    return G_LOG_WRITER_HANDLED;
}

void log_handler(const gchar* domain, GLogLevelFlags level, const gchar* message,
                 gpointer /*user_data*/) {
    if (worth_reporting(level)) report(domain, message);
}

void init_once() {
    // Before any DTLS element can create its OpenSSL objects.
    watch_ssl_objects();
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    g_log_set_default_handler(log_handler, nullptr);
    // Scanning plugins in this process (not in gst-plugin-scanner, which would inherit our
    // standard error) keeps its warnings inside the log routing above.
    gst_registry_fork_set_enabled(FALSE);
    // Removed before gst_init, the default debug log function is never installed, so even
    // GST_DEBUG in the environment prints nothing, not even during initialisation.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_init(nullptr, nullptr);
    gst_debug_set_active(FALSE);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
}

// Everything a peer builds, so the plugins are loaded before the first offer.
constexpr std::array WARM_FACTORIES{"webrtcbin", "appsrc",  "appsink", "rtpopuspay",
                                    "rtpbin",    "nicesrc", "nicesink", "sctpenc",
                                    "sctpdec",   "srtpenc", "srtpdec",  "dtlssrtpenc"};

void warm_up_once() {
    init_peer_stack();
    // Our own DTLS certificate (about a millisecond).
    (void)dtls_identity_pem();
    for (const char* name : WARM_FACTORIES) {
        gst::Element element = gst::make_element(name);
    }
    // Every DTLS decoder starts by generating an RSA-2048 certificate for the process once
    // (GStreamer 1.22 does so whether or not it is then given ours): pay for it here.
    gst::Element dtls = gst::make_element("dtlsdec");
    // One peer built and dropped (no offer, so no sockets and no gathering) runs the rest
    // of the stack's one-time set-up. Dropped without close(): it logs nothing.
    auto peer = create_peer(Pipes::create(), PeerEventSender{});
}

}  // namespace

void init_peer_stack() {
    static std::once_flag once;
    std::call_once(once, init_once);
}

namespace {
std::mutex warm_mutex;
std::condition_variable warm_cv;
bool warm_started = false;
bool warm_done = false;
}  // namespace

void warm_up_peer_stack() {
    {
        std::lock_guard lock(warm_mutex);
        if (warm_started) return;
        warm_started = true;
    }
    // GLib's shared thread pool, which GStreamer's streaming threads come from, starts every
    // thread with the scheduling of the thread that created the first shared pool (GLib 2.64
    // and later). Created here, on the calling thread before it or any other raises itself to
    // real-time priority, it starts them at normal priority: a streaming thread runs real-time
    // only while it serves a task that carries audio (peer/stream_priority.hpp).
    g_thread_pool_free(g_thread_pool_new([](gpointer, gpointer) {}, nullptr, 1, FALSE, nullptr), FALSE, TRUE);
    // Detached: it ends on its own within a second or so and touches only process-wide
    // state; the process may exit while it runs.
    std::thread([] {
        set_current_thread_name("varnel-warm-up");
        warm_up_once();
        {
            std::lock_guard lock(warm_mutex);
            warm_done = true;
        }
        warm_cv.notify_all();
    }).detach();
}

void wait_for_peer_stack_warm_up() {
    warm_up_peer_stack();
    std::unique_lock lock(warm_mutex);
    warm_cv.wait(lock, [] { return warm_done; });
}

}  // namespace varnel
