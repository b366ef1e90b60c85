// DTLS certificate fingerprints (RFC 8122 "a=fingerprint") and their check against the
// certificate the remote presents.
//
// webrtcbin does not compare the remote certificate with the answer's fingerprint, so the
// peer does: the answer's fingerprints are parsed here, and the PEM certificate the DTLS
// handshake received is hashed with each fingerprint's function and compared. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

struct DtlsFingerprint {
    std::string hash_function;  // lower case: "sha-1", "sha-256", "sha-384", "sha-512"
    std::vector<std::uint8_t> digest;
    bool operator==(const DtlsFingerprint&) const = default;
};

// The value of an "a=fingerprint" attribute, e.g. "sha-256 AB:01:...". Nothing when the
// text is malformed, the hash function is not one of the four above (MD5 and MD2 are not
// trusted) or the digest length does not fit the function.
std::optional<DtlsFingerprint> parse_fingerprint(std::string_view value);

// The DER bytes of the first certificate in a PEM text; nothing when there is none.
std::optional<std::vector<std::uint8_t>> pem_certificate_der(std::string_view pem);

// True when the certificate's digest under one of the fingerprints' functions equals
// that fingerprint. No fingerprints or no certificate: false.
bool certificate_matches(std::string_view pem, std::span<const DtlsFingerprint> fingerprints);

// The sha-256 fingerprint of the first certificate in a PEM text (whatever else the text
// holds); nothing when there is none.
std::optional<DtlsFingerprint> sha256_fingerprint(std::string_view pem);

// The value of an "a=fingerprint" attribute: "sha-256 AB:01:...".
std::string fingerprint_text(const DtlsFingerprint& fingerprint);

}  // namespace varnel
