// Fingerprint parsing and the check of a remote certificate against the answer's
// fingerprints, with a fixed certificate whose digests openssl computed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/dtls_fingerprint.hpp"

namespace varnel {
namespace {

constexpr const char* CERTIFICATE = R"(-----BEGIN CERTIFICATE-----
MIIBgjCCASegAwIBAgIUETLmmRBXRGO5qvQxI5jXKp7bYvwwCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLdmFybmVsLXRlc3QwHhcNMjYxMjE1MTQxNDE3WhcNMzYxMjEy
MTQxNDE3WjAWMRQwEgYDVQQDDAt2YXJuZWwtdGVzdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABKA/FJnkfuYQkhw8nUfZUrFJuZpJZCn6ICMXM6R07aa20E4d6Aze
3u4o5s8w6Y4dCSq/a/FQdhTjYLWGcqQCEpOjUzBRMB0GA1UdDgQWBBSiZNy+OeNH
9URXesnDz3lnbeRgUzAfBgNVHSMEGDAWgBSiZNy+OeNH9URXesnDz3lnbeRgUzAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCZwSW4j6Nh1vhy7rCl
5Jar4FTp4puJODnKFrs34JPieAIhAIrpljpkIU2OjbaFER0I/+dOmva7cpEz1eJ8
YRaqoERn
-----END CERTIFICATE-----
)";

constexpr const char* SHA256 =
    "sha-256 18:FE:D2:81:53:2F:85:B4:29:56:ED:50:61:2C:8D:9E:AF:6C:F3:45:A0:64:81:48:7C:F7:17:"
    "A9:31:7C:57:EE";

std::vector<DtlsFingerprint> parsed(std::initializer_list<const char*> values) {
    std::vector<DtlsFingerprint> out;
    for (const char* v : values) {
        auto fp = parse_fingerprint(v);
        EXPECT_TRUE(fp.has_value()) << v;
        if (fp) out.push_back(*fp);
    }
    return out;
}

TEST(DtlsFingerprint, ParsesOnlyWellFormedTrustedDigests) {
    struct Case {
        std::string value;
        bool ok;
    };
    const std::vector<Case> cases = {
        {SHA256, true},
        {"SHA-256 18:fe:d2:81:53:2f:85:b4:29:56:ed:50:61:2c:8d:9e:af:6c:f3:45:a0:64:81:48:7c:f7:17:"
         "a9:31:7c:57:ee",
         true},
        {"sha-1 FC:F5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C:41:F2:37:B6", true},
        {"sha-1 FC:F5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C:41:F2:37", false},  // short
        {"md5 FC:F5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C", false},  // not trusted
        {"sha-256", false},
        {"sha-256 ", false},
        {"sha-1 FC:F5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C:41:F2:37:B6:", false},
        {"sha-1 FCF5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C:41:F2:37:B6:00", false},
        {"sha-1 FC:F5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C:41:F2:37:BG", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_fingerprint(c.value).has_value(), c.ok) << c.value;
    }
}

TEST(DtlsFingerprint, CertificateMatchesItsOwnDigestsOnly) {
    EXPECT_TRUE(certificate_matches(CERTIFICATE, parsed({SHA256})));
    EXPECT_TRUE(certificate_matches(
        CERTIFICATE, parsed({"sha-1 FC:F5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C:41:F2:37:B6"})));
    EXPECT_TRUE(certificate_matches(
        CERTIFICATE,
        parsed({"sha-384 D8:CA:DD:3F:5E:09:B7:7B:34:CB:71:1A:B8:29:C8:12:DC:97:3E:EB:9B:B3:EB:71:"
                "89:6C:D0:92:13:A9:EE:5D:8A:19:52:4B:22:BC:3F:4F:48:00:7B:4C:AE:01:B4:C1"})));
    // One byte flipped.
    const auto tampered = parsed(
        {"sha-256 E7:FE:D2:81:53:2F:85:B4:29:56:ED:50:61:2C:8D:9E:AF:6C:F3:45:A0:64:81:48:7C:F7:17:"
         "A9:31:7C:57:EE"});
    EXPECT_FALSE(certificate_matches(CERTIFICATE, tampered));
    // Any one listed fingerprint may match.
    std::vector<DtlsFingerprint> either = tampered;
    either.push_back(parsed({SHA256})[0]);
    EXPECT_TRUE(certificate_matches(CERTIFICATE, either));

    EXPECT_FALSE(certificate_matches(CERTIFICATE, {}));
    EXPECT_FALSE(certificate_matches("", parsed({SHA256})));
    EXPECT_FALSE(certificate_matches("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----",
                                     parsed({SHA256})));
}

}  // namespace
}  // namespace varnel
