// The process's DTLS identity, read back with OpenSSL: an ECDSA P-256 key, a self-signed
// certificate for it signed with SHA-256 and valid now, named in offers by its sha-256
// fingerprint.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "peer/dtls_certificate.hpp"
#include "peer/dtls_fingerprint.hpp"

namespace varnel {
namespace {

struct Parsed {
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// The certificate and the private key, read the way the DTLS elements read them: both from
// one text, the certificate first.
Parsed parse(const std::string& pem) {
    Parsed out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    out.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    (void)BIO_reset(bio.get());
    out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return out;
}

TEST(DtlsCertificate, IsASelfSignedEcdsaP256CertificateValidNow) {
    Result<SecretText> identity = make_dtls_identity_pem();
    ASSERT_TRUE(identity.ok()) << identity.error();
    Parsed parsed = parse(identity->text());
    ASSERT_TRUE(parsed.cert && parsed.key);

    EXPECT_EQ(EVP_PKEY_get_base_id(parsed.key.get()), EVP_PKEY_EC);
    char group[64] = {};
    size_t group_length = 0;
    ASSERT_TRUE(EVP_PKEY_get_group_name(parsed.key.get(), group, sizeof group, &group_length));
    EXPECT_STREQ(group, "prime256v1");

    EXPECT_EQ(X509_check_private_key(parsed.cert.get(), parsed.key.get()), 1) << "the key is the certificate's";
    EXPECT_EQ(X509_verify(parsed.cert.get(), parsed.key.get()), 1) << "self-signed";
    EXPECT_EQ(X509_get_signature_nid(parsed.cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(parsed.cert.get())), -1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(parsed.cert.get())), 1);
}

TEST(DtlsCertificate, EachIdentityIsFreshAndTheProcessKeepsOne) {
    Result<SecretText> a = make_dtls_identity_pem();
    Result<SecretText> b = make_dtls_identity_pem();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->text(), b->text());

    Result<const char*> first = dtls_identity_pem();
    Result<const char*> second = dtls_identity_pem();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(*first, *second);
}

TEST(DtlsCertificate, ItsFingerprintNamesTheCertificateAlone) {
    Result<SecretText> identity = make_dtls_identity_pem();
    ASSERT_TRUE(identity.ok());
    const std::string certificate = certificate_part(identity->text());
    EXPECT_EQ(certificate.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(identity->text().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    std::optional<DtlsFingerprint> fingerprint = sha256_fingerprint(identity->text());
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(fingerprint->hash_function, "sha-256");
    // The same digest OpenSSL computes over the certificate's DER form.
    Parsed parsed = parse(identity->text());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_TRUE(X509_digest(parsed.cert.get(), EVP_sha256(), digest, &length));
    EXPECT_EQ(fingerprint->digest, std::vector<std::uint8_t>(digest, digest + length));
    // Written as an SDP value and read back.
    EXPECT_EQ(parse_fingerprint(fingerprint_text(*fingerprint)), fingerprint);
    EXPECT_TRUE(certificate_matches(certificate, std::vector{*fingerprint}));
}

}  // namespace
}  // namespace varnel
