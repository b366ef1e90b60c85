// DTLS tuning: the datagram size and the retransmission timer of the DTLS handshake, which
// GStreamer 1.22's DTLS elements leave at values that make a lossy link slow to connect.
//
// - Datagram size. GStreamer's BIO reports no path MTU, so OpenSSL cuts every handshake
//   flight into datagrams of its 256-byte minimum: the flight that carries our certificate
//   takes three datagrams, and losing any one of them loses the flight. We allow 1200 bytes,
//   the size WebRTC stacks assume of any path before they know better (the data channel's
//   SCTP packets are held to it too); the flight fits in one datagram. If a flight still gets
//   no answer after repeated retransmissions, OpenSSL falls back to its minimum again, as RFC
//   6347 (4.1.1.1) asks of a sender that does not know the path MTU.
// - Retransmission timer. OpenSSL waits 1 s before it sends a lost flight again. The time ICE
//   took to connect is at least two round trips (our check, then the check that nominates),
//   so it is a safe first timer: it starts at that time, kept within [100 ms, 1 s], and
//   doubles on each retransmission up to 60 s (RFC 6347 4.2.4.1).
//
// GStreamer keeps its OpenSSL objects to itself, so OpenSSL's own hooks for every SSL object
// the process creates and frees (CRYPTO_get_ex_new_index) keep a list of the live ones. A peer
// notes where that list stood when it was built and, once the answer is known and before the
// handshake can start, tunes the DTLS connections created since.
//
// Threads: watch_ssl_objects() once, before any DTLS element exists; the rest from any
// thread. The timer runs on the DTLS element's own threads.
#pragma once

#include <chrono>
#include <cstdint>

namespace varnel {

inline constexpr long DTLS_DATAGRAM_BYTES = 1200;
inline constexpr std::chrono::microseconds DTLS_FIRST_TIMER_MIN{100'000};
inline constexpr std::chrono::microseconds DTLS_FIRST_TIMER_MAX{1'000'000};
inline constexpr std::chrono::microseconds DTLS_TIMER_MAX{60'000'000};

// The timer for a flight's first transmission: the time since the answer was applied (which
// covers ICE), within [DTLS_FIRST_TIMER_MIN, DTLS_FIRST_TIMER_MAX].
std::chrono::microseconds first_dtls_timer(std::chrono::steady_clock::duration since_answer);
// The timer after one that ran out: twice as long, at most DTLS_TIMER_MAX.
std::chrono::microseconds next_dtls_timer(std::chrono::microseconds expired);

// Starts keeping the list of live SSL objects. Idempotent.
void watch_ssl_objects();
// How many SSL objects the process has created so far (a mark for tune_dtls_connections).
std::uint64_t ssl_objects_created();
// Tunes each DTLS connection created after `mark` whose handshake has not started and that is
// not tuned yet; `answer_applied` starts its timer. Returns how many it tuned.
int tune_dtls_connections(std::uint64_t mark, std::chrono::steady_clock::time_point answer_applied);

}  // namespace varnel
