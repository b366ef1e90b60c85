// The transport guard: what may pass on the connection's one transport, and whom we trust.
//
// webrtcbin accepts any DTLS certificate, so the guard checks it: each DTLS decoder gets
// the process's own certificate (dtls_certificate.hpp) and reports the remote certificate
// during the handshake; the guard compares it with the answer's fingerprints. Pad probes on
// the ICE source and sink gate every packet by its first byte (RFC 7983): until the remote
// is trusted only the handshake passes, so no media or data reaches an unverified remote or
// us from one; once it is refused nothing passes at all. The ICE source's probe also notes
// when the remote was last heard.
//
// In: the answer's fingerprints (expect_fingerprints, the caller's thread); the transport's
// elements as webrtcbin adds them (hook, any thread). Out: through the Listener, the
// certificate verdict and the DTLS connection closing or failing underneath; last_heard_ms()
// for liveness. The stack's streaming threads run the probes and signal handlers; the guard
// is shared with them and lives as long as the last of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "peer/dtls_fingerprint.hpp"
#include "peer/gst_handle.hpp"

namespace varnel {

// Pending until the DTLS handshake shows the remote certificate; then Trusted when it
// matches the answer's fingerprints, else Refused (final).
enum class Trust { Pending, Trusted, Refused };

// What a packet on the transport is, by its first byte (RFC 7983).
enum class PacketKind {
    Stun,            // 0-3
    DtlsHandshake,   // 20-63 except 23: handshake, ChangeCipherSpec, alerts
    DtlsData,        // 23: application data, which carries the SCTP of the data channel
    SrtpOrSrtcp,     // 128-191
    Other,           // anything else, and an empty packet
};

PacketKind classify_packet(std::span<const std::uint8_t> packet);

// The gate's decision for one packet: everything once trusted, nothing once refused, and
// while pending only STUN and the DTLS handshake.
bool gate_passes(Trust trust, PacketKind kind);

class TransportGuard {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // The remote certificate was checked; called again if it is presented again.
        virtual void certificate_checked(bool matches) = 0;
        // The DTLS connection closed (the remote said goodbye) or failed underneath.
        virtual void dtls_closed() = 0;
        virtual void dtls_failed() = 0;
    };

    // `identity_pem`: our certificate and key, set on every DTLS decoder; it must outlive
    // the guard. The listener is held weakly: events for a listener that is gone are dropped.
    TransportGuard(const char* identity_pem, std::weak_ptr<Listener> listener)
        : identity_pem_(identity_pem), listener_(std::move(listener)) {}

    // Hooks `element` and, for a bin, everything inside it: each DTLS decoder, ICE source
    // and ICE sink once. Safe to call again for the same elements.
    static void hook(const std::shared_ptr<TransportGuard>& guard, GstElement* element);
    // True once at least one of each kind of transport element is hooked.
    bool fully_hooked() const;

    // The fingerprints of each media section of the answer; a remote certificate is trusted
    // only when it matches every section.
    void expect_fingerprints(std::vector<std::vector<DtlsFingerprint>> fingerprints);

    // The remote certificate (PEM) as the DTLS handshake presents it: sets the verdict and
    // tells the listener. The DTLS decoder's handler calls it; tests call it directly.
    void check_certificate(const char* pem);

    Trust trust() const { return trust_.load(std::memory_order_acquire); }
    // When a packet last arrived from the remote (now_ms() time; 0 = never).
    std::uint64_t last_heard_ms() const { return last_heard_ms_.load(std::memory_order_relaxed); }

private:
    static void hook_one(const std::shared_ptr<TransportGuard>& guard, GstElement* element);
    static void on_peer_certificate(GstElement* dtls, GParamSpec*, gpointer data);
    static void on_dtls_state(GstElement* dtls, GParamSpec*, gpointer data);
    static GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo* info, gpointer data);
    static GstPadProbeReturn on_outgoing(GstPad*, GstPadProbeInfo* info, gpointer data);
    bool passes(GstPadProbeInfo* info) const;

    const char* const identity_pem_;
    const std::weak_ptr<Listener> listener_;

    std::mutex mutex_;  // the expected fingerprints and the verdict
    std::vector<std::vector<DtlsFingerprint>> expected_;
    std::atomic<Trust> trust_{Trust::Pending};
    std::atomic<std::uint64_t> last_heard_ms_{0};
    std::atomic<int> hooked_dtls_{0};
    std::atomic<int> hooked_sources_{0};
    std::atomic<int> hooked_sinks_{0};
};

}  // namespace varnel
