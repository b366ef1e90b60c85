#include "peer/peer_stack.hpp"

#include <gst/gst.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/dtls_certificate.hpp"
#include "peer/dtls_tuning.hpp"
#include "peer/gst_handle.hpp"
#include "peer/opus_capability.hpp"
#include "peer/peer_pipeline.hpp"
#include "peer/send_path.hpp"
#include "peer/stack_plugins.hpp"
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

// The plugin files a peer uses; empty when GStreamer's registry stays in charge.
std::vector<std::string> plugin_files;

// Before gst_init and before other threads read the environment: the registry is off only
// when every plugin file is there to load instead.
void prepare_once() {
    const std::vector<std::string> folders = plugin_folders();
    for (std::string_view name : PEER_PLUGINS) {
        std::optional<std::string> file = find_plugin_file(name, folders);
        if (!file) {
            write_diagnostic("peer: GStreamer plugin \"" + std::string(name) +
                             "\" not found by file; GStreamer's registry finds the plugins");
            plugin_files.clear();
            return;
        }
        plugin_files.push_back(std::move(*file));
    }
    g_setenv("GST_REGISTRY_DISABLE", "yes", TRUE);
}

std::once_flag prepared;
void prepare() { std::call_once(prepared, prepare_once); }

// A plugin that will not load leaves its elements missing: the peer then fails to build,
// saying which.
void load_plugin_file(const std::string& file) {
    GError* raw = nullptr;
    gst::GstHandle<GstPlugin> plugin(gst_plugin_load_file(file.c_str(), &raw));
    gst::ErrorHandle error(raw);
    if (!plugin) write_diagnostic("peer: cannot load " + file + ": " + (error && error->message ? error->message : "?"));
}

void init_once() {
    prepare();
    // Before any DTLS element can create its OpenSSL objects.
    watch_ssl_objects();
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    g_log_set_default_handler(log_handler, nullptr);
    // Should the registry be in charge after all, it scans plugins in this process (not in
    // gst-plugin-scanner, which would inherit our standard error), which keeps its warnings
    // inside the log routing above.
    gst_registry_fork_set_enabled(FALSE);
    // Removed before gst_init, the default debug log function is never installed, so even
    // GST_DEBUG in the environment prints nothing, not even during initialisation.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_init(nullptr, nullptr);
    gst_debug_set_active(FALSE);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    for (const std::string& file : plugin_files) load_plugin_file(file);
}

// Elements a peer makes only once it connects: their one-time set-up, here.
constexpr std::array WARM_FACTORIES{"rtpbin",  "rtpjitterbuffer", "nicesrc",    "nicesink",
                                    "sctpenc", "sctpdec",         "srtpenc",    "srtpdec",
                                    "dtlssrtpenc", "dtlssrtpdec"};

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
    // One pipeline built and started as a peer's is, then dropped (no offer, so no sockets and
    // no gathering): the rest of the stack's one-time set-up.
    Result<gst::Caps> preferences = opus_codec_preferences(opus_capability(), 1);
    Result<PeerPipeline> pipeline = PeerPipeline::create(nullptr);
    if (!preferences || !pipeline) return;
    Result<AudioTransceiver> audio = pipeline->add_audio_transceiver(preferences->get(), "varnel-live");
    if (!audio) return;
    Result<SendPath> send = SendPath::create(pipeline->pipeline(), audio->sink.get(), 1);
    if (!send || !pipeline->start()) return;
    (void)pipeline->create_data_channel("oai-events");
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
    prepare();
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
