// The DTLS handshake's datagram size and timer, on real OpenSSL objects: a client and a server
// talking through BIOs that keep datagrams apart and, like GStreamer's, know no path MTU.
// Untuned, the server's first flight leaves in datagrams of OpenSSL's 256-byte minimum; tuned,
// in one datagram, with a first timer taken from the time since the answer; after repeated
// losses OpenSSL still falls back to small datagrams.
#include "peer/dtls_tuning.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "peer/dtls_certificate.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Datagram = std::string;

// One direction of a datagram link: every write is one datagram; a read takes one.
struct Wire {
    std::deque<Datagram> queued;
};

int wire_write(BIO* bio, const char* data, int size) {
    static_cast<Wire*>(BIO_get_data(bio))->queued.emplace_back(data, static_cast<std::size_t>(size));
    return size;
}

int wire_read(BIO* bio, char* out, int size) {
    auto& queued = static_cast<Wire*>(BIO_get_data(bio))->queued;
    BIO_clear_retry_flags(bio);
    if (queued.empty()) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const Datagram d = queued.front();
    queued.pop_front();
    const int n = std::min(size, static_cast<int>(d.size()));
    std::copy_n(d.data(), n, out);
    return n;
}

// As GStreamer's BIO: no path MTU to report (0), flushing succeeds, the rest is unknown.
long wire_ctrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* wire_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test datagrams");
        BIO_meth_set_write(m, wire_write);
        BIO_meth_set_read(m, wire_read);
        BIO_meth_set_ctrl(m, wire_ctrl);
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

BIO* wire_bio(Wire& wire) {
    BIO* bio = BIO_new(wire_method());
    BIO_set_data(bio, &wire);
    return bio;
}

// A DTLS context with the process's certificate, asking for the peer's as WebRTC does.
SSL_CTX* dtls_context() {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    Result<const char*> pem = dtls_identity_pem();
    EXPECT_TRUE(pem) << pem.error();
    BIO* text = BIO_new_mem_buf(*pem, -1);
    X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(text, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, certificate), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(text);
    return ctx;
}

// A client and a server joined by two wires.
class Pair {
public:
    Pair() : ctx_(dtls_context()), client_(SSL_new(ctx_)), server_(SSL_new(ctx_)) {
        SSL_set_bio(client_, wire_bio(from_server_), wire_bio(to_server_));
        SSL_set_bio(server_, wire_bio(to_server_), wire_bio(from_server_));
        SSL_set_connect_state(client_);
        SSL_set_accept_state(server_);
    }
    ~Pair() {
        SSL_free(client_);
        SSL_free(server_);
        SSL_CTX_free(ctx_);
    }

    // The client's ClientHello reaches the server, which answers with its first flight.
    std::vector<Datagram> server_first_flight() {
        (void)SSL_do_handshake(client_);
        EXPECT_FALSE(to_server_.queued.empty()) << "no ClientHello";
        (void)SSL_do_handshake(server_);
        return take_from_server();
    }
    // Waits for the server's timer to run out (generous deadline), then lets it retransmit.
    std::vector<Datagram> server_retransmission() {
        const auto deadline = Clock::now() + 10s;
        timeval left{};
        while (DTLSv1_get_timeout(server_, &left) && (left.tv_sec > 0 || left.tv_usec > 0)) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the server's timer did not run out";
                return {};
            }
            std::this_thread::sleep_for(std::chrono::microseconds(left.tv_usec) + std::chrono::seconds(left.tv_sec));
        }
        EXPECT_EQ(DTLSv1_handle_timeout(server_), 1);
        return take_from_server();
    }
    std::chrono::microseconds server_timer_left() const {
        timeval left{};
        EXPECT_EQ(DTLSv1_get_timeout(server_, &left), 1);
        return std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
    }

private:
    std::vector<Datagram> take_from_server() {
        std::vector<Datagram> flight(from_server_.queued.begin(), from_server_.queued.end());
        from_server_.queued.clear();
        return flight;
    }

    Wire to_server_;
    Wire from_server_;
    SSL_CTX* ctx_;
    SSL* client_;
    SSL* server_;
};

std::size_t largest(const std::vector<Datagram>& flight) {
    std::size_t n = 0;
    for (const Datagram& d : flight) n = std::max(n, d.size());
    return n;
}

TEST(DtlsTuning, TheServersFirstFlightFitsOneDatagramOnceTuned) {
    watch_ssl_objects();
    Pair untuned;  // made before the mark: left alone
    const std::uint64_t mark = ssl_objects_created();
    Pair tuned;
    EXPECT_EQ(tune_dtls_connections(mark, Clock::now()), 2) << "its client and its server";
    EXPECT_EQ(tune_dtls_connections(mark, Clock::now()), 0) << "each is tuned once";

    const std::vector<Datagram> small = untuned.server_first_flight();
    EXPECT_GE(small.size(), 3u);
    EXPECT_LE(largest(small), 256u);

    const std::vector<Datagram> whole = tuned.server_first_flight();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_GT(whole[0].size(), 256u);
    EXPECT_LE(whole[0].size(), static_cast<std::size_t>(DTLS_DATAGRAM_BYTES));
}

// The first timer is the time since the answer (here about 150 ms, not OpenSSL's 1 s); after
// each expiry the flight goes again, whole at first, and in OpenSSL's smallest datagrams from
// the third expiry on (RFC 6347 4.1.1.1).
TEST(DtlsTuning, RetransmitsOnTheTunedTimerAndStillFallsBackToSmallDatagrams) {
    watch_ssl_objects();
    const std::uint64_t mark = ssl_objects_created();
    Pair pair;
    const auto applied = Clock::now() - 150ms;
    ASSERT_EQ(tune_dtls_connections(mark, applied), 2);
    ASSERT_EQ(pair.server_first_flight().size(), 1u);
    const auto left = pair.server_timer_left();
    const auto since_answer = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - applied);
    EXPECT_GT(left.count(), 0);
    EXPECT_LE(left, since_answer);

    EXPECT_GT(largest(pair.server_retransmission()), 256u);
    EXPECT_GT(largest(pair.server_retransmission()), 256u);
    const std::vector<Datagram> third = pair.server_retransmission();
    EXPECT_GE(third.size(), 3u);
    EXPECT_LE(largest(third), 256u);
}

TEST(DtlsTuning, TimerPolicy) {
    EXPECT_EQ(first_dtls_timer(0ms), DTLS_FIRST_TIMER_MIN);
    EXPECT_EQ(first_dtls_timer(40ms), DTLS_FIRST_TIMER_MIN);
    EXPECT_EQ(first_dtls_timer(250ms), 250ms);
    EXPECT_EQ(first_dtls_timer(7s), DTLS_FIRST_TIMER_MAX);
    EXPECT_EQ(next_dtls_timer(250ms), 500ms);
    EXPECT_EQ(next_dtls_timer(40s), DTLS_TIMER_MAX);
}

}  // namespace
}  // namespace varnel
