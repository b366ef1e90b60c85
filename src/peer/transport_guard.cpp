/*
 * Gates the ICE transport's traffic by the trust earned from the remote's DTLS certificate.
 * Packets are classified by their first byte, and probes on the ICE source and sink pass or drop
 * them according to the current Trust. apply_answer() supplies the expected fingerprints; the
 * certificate check moves Pending to Trusted or to a final Refused and tells the listener. Each
 * probe and signal handler holds its own heap GuardRef, freed by its destroy notify, so the guard
 * outlives them.
 */
#include "peer/transport_guard.hpp"

#include <string>
#include <string_view>

#include "dsp/clock.hpp"
#include "peer/element_tree.hpp"
#include "peer/signal.hpp"

namespace varnel {
namespace {

using GuardRef = std::shared_ptr<TransportGuard>;

PacketKind kind_of(GstBuffer* buffer) {
    std::uint8_t first = 0;
    // Only the first byte decides the kind; an empty buffer is Other.
    if (gst_buffer_extract(buffer, 0, &first, 1) != 1) return PacketKind::Other;
    return classify_packet(std::span<const std::uint8_t>(&first, 1));
}

void destroy_guard_ref(gpointer data) { std::unique_ptr<GuardRef> owned(static_cast<GuardRef*>(data)); }

bool add_probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback,
               const GuardRef& guard) {
    gst::Pad pad(gst_element_get_static_pad(element, pad_name));
    if (!pad) return false;
    // A missing pad or a zero probe id returns false, so hook_one neither counts nor marks the
    // element and a later hook() retries it.
    return 0 != gst_pad_add_probe(pad.get(),
                                  static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                               GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  callback, std::make_unique<GuardRef>(guard).release(), destroy_guard_ref);
}

// Serialises hooking across the threads that add elements and the caller's.
std::mutex hook_mutex;

}  // namespace

PacketKind classify_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return PacketKind::Other;
    const std::uint8_t first = packet[0];
    // 23 is tested before the 20–63 range: 22 is DtlsHandshake, 23 is DtlsData, 64 is Other and
    // 150 is SrtpOrSrtcp.
    if (first <= 3) return PacketKind::Stun;
    if (first == 23) return PacketKind::DtlsData;
    if (first >= 20 && first <= 63) return PacketKind::DtlsHandshake;
    if (first >= 128 && first <= 191) return PacketKind::SrtpOrSrtcp;
    return PacketKind::Other;
}

bool gate_passes(Trust trust, PacketKind kind) {
    switch (trust) {
        case Trust::Trusted: return true;
        case Trust::Refused: return false;
        // While Pending, only STUN and handshake-range records pass, so connectivity checks and
        // the handshake can proceed while DTLS data (23) and SRTP are dropped.
        case Trust::Pending: return kind == PacketKind::Stun || kind == PacketKind::DtlsHandshake;
    }
    return false;
}

void TransportGuard::expect_fingerprints(std::vector<std::vector<DtlsFingerprint>> fingerprints) {
    std::lock_guard lock(mutex_);
    expected_ = std::move(fingerprints);
}

bool TransportGuard::fully_hooked() const {
    return hooked_dtls_ > 0 && hooked_sources_ > 0 && hooked_sinks_ > 0;
}

// Runs during the DTLS handshake, as soon as the remote has presented its certificate and
// before the handshake can finish.
void TransportGuard::check_certificate(const char* pem) {
    bool matches = false;
    {
        std::lock_guard lock(mutex_);
        // No expected sections means no match, and the same certificate must match every section's
        // fingerprints.
        matches = !expected_.empty();
        for (const auto& section : expected_) {
            matches = matches && certificate_matches(pem, section);
        }
        // A refusal is final; a later matching certificate does not undo it.
        if (!matches) {
            trust_.store(Trust::Refused, std::memory_order_release);
        } else if (trust_.load() == Trust::Pending) {
            trust_.store(Trust::Trusted, std::memory_order_release);
        }
    }
    // Called after the lock is released; skipped if the listener has gone.
    if (auto listener = listener_.lock()) listener->certificate_checked(matches);
}

void TransportGuard::on_peer_certificate(GstElement* dtls, GParamSpec* /*pspec*/, gpointer data) {
    auto& guard = **static_cast<GuardRef*>(data);
    gchar* raw = nullptr;
    g_object_get(dtls, "peer-pem", &raw, nullptr);
    gst::String pem(raw);
    // A notify with no peer PEM yet is ignored rather than refused.
    if (pem) guard.check_certificate(pem.get());
}

void TransportGuard::on_dtls_state(GstElement* dtls, GParamSpec* /*pspec*/, gpointer data) {
    auto& guard = **static_cast<GuardRef*>(data);
    const std::string nick = enum_nick(dtls, "connection-state");
    auto listener = guard.listener_.lock();
    // Only the closed and failed states reach the listener; other state changes are ignored.
    if (!listener) return;
    if (nick == "closed") {
        listener->dtls_closed();
    } else if (nick == "failed") {
        listener->dtls_failed();
    }
}

bool TransportGuard::passes(GstPadProbeInfo* info) const {
    // Trust is read once, so every buffer in a list is judged against the same state.
    const Trust now = trust();
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        return gate_passes(now, kind_of(GST_PAD_PROBE_INFO_BUFFER(info)));
    }
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) {
        // One failing buffer drops the whole list; a null list passes.
        if (!gate_passes(now, kind_of(gst_buffer_list_get(list, i)))) return false;
    }
    return true;
}

GstPadProbeReturn TransportGuard::on_incoming(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto& guard = **static_cast<GuardRef*>(data);
    if (!guard.passes(info)) return GST_PAD_PROBE_DROP;
    // Only packets that passed the gate refresh the liveness time.
    guard.last_heard_ms_.store(now_ms(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn TransportGuard::on_outgoing(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto& guard = **static_cast<GuardRef*>(data);
    return guard.passes(info) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Each transport element once: the DTLS decoder (our certificate, the remote's check, the
// DTLS state), the ICE source (liveness, gate) and the ICE sink (gate).
void TransportGuard::hook_one(const GuardRef& guard, GstElement* element) {
    static const GQuark hooked = g_quark_from_static_string("varnel-transport-guard");
    // The qdata mark makes hooking once per element, across guards and repeated calls.
    if (g_object_get_qdata(G_OBJECT(element), hooked)) return;
    std::string factory = factory_name(element);
    if (factory == "dtlssrtpdec") {
        // Only while the element is still stopped: before the DTLS encoder has fetched its
        // connection and before the offer reads the certificate's fingerprint (create_offer
        // checks that the offer carries it).
        if (GST_STATE(element) == GST_STATE_NULL) g_object_set(element, "pem", guard->identity_pem_, nullptr);
        connect_owned(element, "notify::peer-pem", G_CALLBACK(on_peer_certificate),
                      std::make_unique<GuardRef>(guard));
        connect_owned(element, "notify::connection-state", G_CALLBACK(on_dtls_state),
                      std::make_unique<GuardRef>(guard));
        guard->hooked_dtls_.fetch_add(1);
    } else if (factory == "nicesrc") {
        if (!add_probe(element, "src", on_incoming, guard)) return;
        guard->hooked_sources_.fetch_add(1);
    } else if (factory == "nicesink") {
        if (!add_probe(element, "sink", on_outgoing, guard)) return;
        guard->hooked_sinks_.fetch_add(1);
    } else {
        return;
    }
    // Marked only after the hook succeeded; unknown factories and failed probes return earlier.
    g_object_set_qdata(G_OBJECT(element), hooked, GINT_TO_POINTER(1));
}

void TransportGuard::hook(const GuardRef& guard, GstElement* element) {
    // One global mutex, so element-added threads and the caller cannot hook the same element twice
    // concurrently.
    std::lock_guard lock(hook_mutex);
    hook_one(guard, element);
    // The element itself is hooked first, then every element inside it.
    for_each_element(element, [&](GstElement* inner) { hook_one(guard, inner); });
}

}  // namespace varnel
