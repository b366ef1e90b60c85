// The process's DTLS identity: one ECDSA P-256 key with a self-signed certificate.
//
// Browsers present ECDSA P-256 certificates; making one takes about a millisecond, where
// the RSA-2048 key GStreamer would generate takes hundreds. dtls_identity_pem() makes the
// key and certificate on first use (thread-safe) and hands every later caller the same PEM
// text: the certificate followed by its unencrypted PKCS#8 private key, which is what the
// DTLS elements take as their "pem". The text is a secret: it is never logged or written
// anywhere, and the buffers it passed through are wiped. The fingerprint in the offer is
// the certificate's sha-256 digest.
#pragma once

#include <string>

#include "util/result.hpp"

namespace varnel {

// Text that holds a private key: move-only, wiped when it goes away.
class SecretText {
public:
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
    SecretText& operator=(SecretText&&) = delete;
    SecretText(const SecretText&) = delete;
    ~SecretText();

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A fresh identity each call: certificate and private key in PEM. Any thread.
Result<SecretText> make_dtls_identity_pem();

// The process's identity, made once; the pointer stays valid for the life of the process.
Result<const char*> dtls_identity_pem();

// Only the certificate part of a PEM text (no key), for checks and tests.
std::string certificate_part(const std::string& pem);

}  // namespace varnel
