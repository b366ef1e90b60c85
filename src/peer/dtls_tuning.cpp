#include "peer/dtls_tuning.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace varnel {
namespace {

// What a tuned connection keeps (its ex-data; freed with the SSL object).
struct Tuned {
    std::chrono::steady_clock::time_point answer_applied;
    // The first timer, fixed at the first flight and reused for every later one.
    std::atomic<unsigned> first_us{0};
};

// The live SSL objects, each with its place in the order of creation.
struct Registry {
    std::mutex mutex;
    std::map<SSL*, std::uint64_t> live;
    std::uint64_t created = 0;
    std::atomic<int> index{-1};
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: SSL objects may outlive static destruction
    return *r;
}

void on_new(void* parent, void* /*ptr*/, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
    // The object is not fully built yet: only its address is kept.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live[static_cast<SSL*>(parent)] = ++r.created;
}

void on_free(void* parent, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.live.erase(static_cast<SSL*>(parent));
    }
    delete static_cast<Tuned*>(ptr);
}

unsigned int on_timer(SSL* ssl, unsigned int expired_us) {
    auto* tuned = static_cast<Tuned*>(SSL_get_ex_data(ssl, registry().index));
    if (expired_us != 0) {
        return static_cast<unsigned>(next_dtls_timer(std::chrono::microseconds(expired_us)).count());
    }
    if (!tuned) return static_cast<unsigned>(DTLS_FIRST_TIMER_MAX.count());
    unsigned first = tuned->first_us.load();
    if (first == 0) {
        first = static_cast<unsigned>(
            first_dtls_timer(std::chrono::steady_clock::now() - tuned->answer_applied).count());
        tuned->first_us.store(first);
    }
    return first;
}

// OpenSSL clears the datagram size when a handshake starts (it would keep it only if told
// never to fall back to a smaller one); it is set again right after, before anything is sent.
void on_info(const SSL* ssl, int where, int /*ret*/) {
    if (where & SSL_CB_HANDSHAKE_START) (void)SSL_set_mtu(const_cast<SSL*>(ssl), DTLS_DATAGRAM_BYTES);
}

}  // namespace

std::chrono::microseconds first_dtls_timer(std::chrono::steady_clock::duration since_answer) {
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(since_answer);
    return std::clamp(waited, DTLS_FIRST_TIMER_MIN, DTLS_FIRST_TIMER_MAX);
}

std::chrono::microseconds next_dtls_timer(std::chrono::microseconds expired) {
    return std::min(2 * expired, DTLS_TIMER_MAX);
}

void watch_ssl_objects() {
    static std::once_flag once;
    std::call_once(once, [] {
        registry().index.store(SSL_get_ex_new_index(0, nullptr, on_new, nullptr, on_free));
    });
}

std::uint64_t ssl_objects_created() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.created;
}

int tune_dtls_connections(std::uint64_t mark, std::chrono::steady_clock::time_point answer_applied) {
    Registry& r = registry();
    // Held throughout, so that no SSL object listed here is freed while it is tuned.
    std::lock_guard lock(r.mutex);
    const int index = r.index.load();
    if (index < 0) return 0;
    int tuned = 0;
    for (const auto& [ssl, created] : r.live) {
        if (created <= mark || !SSL_is_dtls(ssl) || !SSL_in_before(ssl) || SSL_get_ex_data(ssl, index) ||
            SSL_get_info_callback(ssl)) {
            continue;
        }
        auto* state = new Tuned{answer_applied};
        if (!SSL_set_ex_data(ssl, index, state)) {
            delete state;
            continue;
        }
        DTLS_set_timer_cb(ssl, on_timer);
        SSL_set_info_callback(ssl, on_info);
        ++tuned;
    }
    return tuned;
}

}  // namespace varnel
