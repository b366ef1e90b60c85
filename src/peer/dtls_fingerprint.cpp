/*
 * Parses "a=fingerprint" values into a hash-function name and digest bytes, extracts the DER bytes
 * of a PEM certificate, and hashes them with GLib to compare against or produce such fingerprints.
 * HASH_FUNCTIONS is the only list of functions, so find_hash decides both which parsed
 * fingerprints are accepted and which digests can be computed. No state is shared between calls.
 */
#include "peer/dtls_fingerprint.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace varnel {
namespace {

struct HashFunction {
    std::string_view name;
    GChecksumType type;
    // Digest length in bytes, checked against the parsed digest and used to size the buffer handed
    // to GLib.
    std::size_t length;
};

constexpr HashFunction HASH_FUNCTIONS[] = {
    {"sha-1", G_CHECKSUM_SHA1, 20},
    {"sha-256", G_CHECKSUM_SHA256, 32},
    {"sha-384", G_CHECKSUM_SHA384, 48},
    {"sha-512", G_CHECKSUM_SHA512, 64},
};

// Names are compared exactly, so callers pass lower case; any other function gives nullptr.
const HashFunction* find_hash(std::string_view name) {
    for (const HashFunction& h : HASH_FUNCTIONS) {
        if (h.name == name) return &h;
    }
    return nullptr;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a character that is not a hex digit, which makes the parse fail.
    return -1;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::vector<std::uint8_t> digest_of(const HashFunction& hash, const std::vector<std::uint8_t>& der) {
    GChecksum* checksum = g_checksum_new(hash.type);
    g_checksum_update(checksum, der.data(), static_cast<gssize>(der.size()));
    std::vector<std::uint8_t> digest(hash.length);
    gsize length = digest.size();
    // GLib writes the digest and stores the count it wrote in length; the resize keeps only those
    // bytes.
    g_checksum_get_digest(checksum, digest.data(), &length);
    g_checksum_free(checksum);
    digest.resize(length);
    return digest;
}

}  // namespace

std::optional<DtlsFingerprint> parse_fingerprint(std::string_view value) {
    std::size_t space = value.find(' ');
    // The name ends at the first space; without one there is no digest.
    if (space == std::string_view::npos) return std::nullopt;
    // Lower-cased so that "SHA-256" matches the table and the stored name is always lower case.
    std::string name = lower(value.substr(0, space));
    std::string_view hex = value.substr(space + 1);
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
    const HashFunction* hash = find_hash(name);
    if (!hash) return std::nullopt;

    // Upper- or lower-case hex pairs separated by colons.
    std::vector<std::uint8_t> digest;
    // Each byte takes three characters: "AB:01" gives i = 0 and 3 and the bytes 0xAB and 0x01,
    // "AB:" fails at the trailing-colon check and "AB:0" at the length check.
    for (std::size_t i = 0; i < hex.size(); i += 3) {
        if (i + 2 > hex.size()) return std::nullopt;
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        if (i + 2 < hex.size() && hex[i + 2] != ':') return std::nullopt;
        if (i + 2 == hex.size() - 1) return std::nullopt;  // trailing colon
        digest.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // An empty digest, or a byte count other than the function's length (32 for sha-256), is
    // rejected.
    if (digest.size() != hash->length) return std::nullopt;
    return DtlsFingerprint{std::move(name), std::move(digest)};
}

std::optional<std::vector<std::uint8_t>> pem_certificate_der(std::string_view pem) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::size_t start = pem.find(begin);
    if (start == std::string_view::npos) return std::nullopt;
    start += begin.size();
    // The end marker is searched for only after the first BEGIN, so only the first certificate is
    // read.
    std::size_t stop = pem.find(end, start);
    if (stop == std::string_view::npos) return std::nullopt;

    std::string base64;
    for (char c : pem.substr(start, stop - start)) {
        // Line breaks and blanks inside the block are skipped; any character outside the base64
        // alphabet rejects the text.
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
            return std::nullopt;
        }
        base64.push_back(c);
    }
    // Base64 comes in groups of four characters, so any other length is rejected before decoding.
    if (base64.empty() || base64.size() % 4 != 0) return std::nullopt;
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &length);
    std::vector<std::uint8_t> der(bytes, bytes + length);
    g_free(bytes);
    if (der.empty()) return std::nullopt;
    return der;
}

bool certificate_matches(std::string_view pem, std::span<const DtlsFingerprint> fingerprints) {
    std::optional<std::vector<std::uint8_t>> der = pem_certificate_der(pem);
    if (!der) return false;
    for (const DtlsFingerprint& expected : fingerprints) {
        const HashFunction* hash = find_hash(expected.hash_function);
        // Fingerprints with an unknown function are skipped; the first one whose digest matches
        // decides.
        if (hash && digest_of(*hash, *der) == expected.digest) return true;
    }
    return false;
}

std::optional<DtlsFingerprint> sha256_fingerprint(std::string_view pem) {
    std::optional<std::vector<std::uint8_t>> der = pem_certificate_der(pem);
    if (!der) return std::nullopt;
    // Dereferenced without a check because "sha-256" is in HASH_FUNCTIONS.
    const HashFunction& sha256 = *find_hash("sha-256");
    return DtlsFingerprint{std::string(sha256.name), digest_of(sha256, *der)};
}

std::string fingerprint_text(const DtlsFingerprint& fingerprint) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text = fingerprint.hash_function;
    for (std::size_t i = 0; i < fingerprint.digest.size(); ++i) {
        // A space after the name, colons between bytes, upper-case hex: {0xAB, 0x01} becomes
        // "sha-256 AB:01", and an empty digest leaves only the name.
        text += i == 0 ? ' ' : ':';
        text += HEX[fingerprint.digest[i] >> 4];
        text += HEX[fingerprint.digest[i] & 0xF];
    }
    return text;
}

}  // namespace varnel
