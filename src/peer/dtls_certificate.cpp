/*
 * Generates and caches the process's DTLS identity with OpenSSL. make_dtls_identity_pem builds a
 * fresh P-256 key and a self-signed certificate, writes both as PEM into a memory BIO and copies
 * the text into a SecretText. dtls_identity_pem runs that once per process and hands out a pointer
 * into the cached text. Each OpenSSL failure becomes an Error through openssl_error, and the
 * unique_ptr handles free every object on each return path.
 */
#include "peer/dtls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

namespace varnel {
namespace {

// Browsers date their certificates a day back (clocks disagree) and keep them a month.
constexpr long VALID_BEFORE_NOW_S = 24L * 3600;
// Applied as offsets from the current time: notBefore is now minus 86400 s and notAfter now plus
// 2592000 s.
constexpr long VALID_AFTER_NOW_S = 30L * 24 * 3600;
constexpr const char* COMMON_NAME = "varnel-live";

// Wraps an OpenSSL free function as a unique_ptr deleter, so each handle is freed on every early
// return.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

Error openssl_error(const char* what) {
    // Only the oldest queued error is reported, and the rest of the thread's queue is cleared;
    // with nothing queued the message is just the prefix and what.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return make_error(std::string("DTLS certificate: ") + what + (code != 0 ? std::string(": ") + text : ""));
}

}  // namespace

// Wipes the characters the string holds; a moved-from SecretText was cleared and has nothing to
// wipe.
SecretText::~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }

Result<SecretText> make_dtls_identity_pem() {
    PKey key(EVP_EC_gen("P-256"));
    if (!key) return openssl_error("cannot make the P-256 key");

    Certificate cert(X509_new());
    // Version value 2 means an X.509 v3 certificate.
    if (!cert || !X509_set_version(cert.get(), 2)) return openssl_error("cannot make the certificate");
    // A random positive 63-bit serial number.
    BigNum serial(BN_new());
    if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        return openssl_error("cannot set the serial number");
    }
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -VALID_BEFORE_NOW_S) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALID_AFTER_NOW_S)) {
        return openssl_error("cannot set the validity");
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The issuer is the subject and the signature uses the certificate's own key, which makes it
    // self-signed, with SHA-256.
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(COMMON_NAME), -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get()) ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return openssl_error("cannot sign the certificate");
    }

    // A memory BIO on the secure heap where there is one; it is wiped when freed.
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        return openssl_error("cannot write the PEM text");
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || !data) return openssl_error("cannot read the PEM text");
    // data points into the BIO's memory, so the bytes are copied out before bio is freed on
    // return.
    return SecretText(std::string(data, static_cast<std::size_t>(length)));
}

Result<const char*> dtls_identity_pem() {
    // Lives as long as the process: the DTLS elements may ask for it at any time.
    static std::once_flag once;
    static std::optional<Result<SecretText>> identity;
    // A failure is cached too: every later call returns the same error without trying again.
    std::call_once(once, [] { identity.emplace(make_dtls_identity_pem()); });
    if (!identity->ok()) return make_error(identity->error());
    // The pointer stays valid because identity is a function-local static that is never reset or
    // reassigned.
    return identity->value().text().c_str();
}

std::string certificate_part(const std::string& pem) {
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::size_t stop = pem.find(end);
    // Empty when there is no END marker or the first BEGIN comes after it; otherwise the text from
    // BEGIN through END plus a newline, without any key that follows.
    if (stop == std::string::npos) return {};
    std::size_t start = pem.find("-----BEGIN CERTIFICATE-----");
    if (start == std::string::npos || start > stop) return {};
    return pem.substr(start, stop + end.size() - start) + "\n";
}

}  // namespace varnel
