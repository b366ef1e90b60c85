// The transport gate's decisions, without a pipeline: each kind of packet by its first byte
// (RFC 7983) against each standing of the remote certificate.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/dtls_certificate.hpp"
#include "peer/transport_guard.hpp"

namespace varnel {
namespace {

TEST(TransportGuard, ClassifiesPacketsByTheirFirstByte) {
    struct Case {
        std::vector<std::uint8_t> packet;
        PacketKind kind;
    };
    const std::vector<Case> cases = {
        {{}, PacketKind::Other},
        {{0}, PacketKind::Stun},
        {{3, 0}, PacketKind::Stun},
        {{4}, PacketKind::Other},
        {{19}, PacketKind::Other},  // ZRTP
        {{20}, PacketKind::DtlsHandshake},  // ChangeCipherSpec
        {{21}, PacketKind::DtlsHandshake},  // alert, close_notify among them
        {{22, 0xfe, 0xfd}, PacketKind::DtlsHandshake},
        {{23, 0xfe, 0xfd}, PacketKind::DtlsData},
        {{24}, PacketKind::DtlsHandshake},
        {{63}, PacketKind::DtlsHandshake},
        {{64}, PacketKind::Other},  // TURN channel
        {{127}, PacketKind::Other},
        {{128, 111}, PacketKind::SrtpOrSrtcp},
        {{0x80, 0xc8}, PacketKind::SrtpOrSrtcp},  // RTCP sender report
        {{191}, PacketKind::SrtpOrSrtcp},
        {{192}, PacketKind::Other},
        {{255}, PacketKind::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_packet(c.packet), c.kind)
            << "first byte " << (c.packet.empty() ? std::string("none") : std::to_string(c.packet[0]));
    }
}

TEST(TransportGuard, LetsOnlyTheHandshakeThroughUntilTheRemoteIsTrusted) {
    struct Case {
        PacketKind kind;
        bool pending, trusted, refused;
    };
    const std::vector<Case> cases = {
        {PacketKind::Stun, true, true, false},
        {PacketKind::DtlsHandshake, true, true, false},
        {PacketKind::DtlsData, false, true, false},  // SCTP of the data channel
        {PacketKind::SrtpOrSrtcp, false, true, false},
        {PacketKind::Other, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(gate_passes(Trust::Pending, c.kind), c.pending);
        EXPECT_EQ(gate_passes(Trust::Trusted, c.kind), c.trusted);
        EXPECT_EQ(gate_passes(Trust::Refused, c.kind), c.refused);
    }
}

struct Verdicts final : TransportGuard::Listener {
    std::vector<bool> checked;
    void certificate_checked(bool matches) override { checked.push_back(matches); }
    void dtls_closed() override {}
    void dtls_failed() override {}
};

TEST(TransportGuard, TrustsOnlyACertificateThatMatchesEverySectionAndNeverAfterARefusal) {
    Result<SecretText> ours = make_dtls_identity_pem();
    Result<SecretText> other = make_dtls_identity_pem();
    ASSERT_TRUE(ours.ok() && other.ok());
    const std::string ours_pem = certificate_part(ours->text());
    const std::string other_pem = certificate_part(other->text());
    const DtlsFingerprint ours_fp = *sha256_fingerprint(ours_pem);
    const DtlsFingerprint other_fp = *sha256_fingerprint(other_pem);

    struct Case {
        const char* name;
        std::vector<std::vector<DtlsFingerprint>> expected;
        std::vector<std::string> presented;
        std::vector<bool> verdicts;
        Trust trust;
    };
    const std::vector<Case> cases = {
        {"nothing presented yet", {{ours_fp}}, {}, {}, Trust::Pending},
        {"matching", {{ours_fp}, {other_fp, ours_fp}}, {ours_pem}, {true}, Trust::Trusted},
        {"one section does not list it", {{ours_fp}, {other_fp}}, {ours_pem}, {false}, Trust::Refused},
        {"no answer fingerprints", {}, {ours_pem}, {false}, Trust::Refused},
        {"refusal is final", {{ours_fp}}, {other_pem, ours_pem}, {false, true}, Trust::Refused},
        {"a later wrong one undoes trust", {{ours_fp}}, {ours_pem, other_pem}, {true, false}, Trust::Refused},
        {"not a certificate", {{ours_fp}}, {"garbage"}, {false}, Trust::Refused},
    };
    for (const Case& c : cases) {
        auto verdicts = std::make_shared<Verdicts>();
        TransportGuard guard(ours->text().c_str(), verdicts);
        guard.expect_fingerprints(c.expected);
        for (const std::string& pem : c.presented) guard.check_certificate(pem.c_str());
        EXPECT_EQ(verdicts->checked, c.verdicts) << c.name;
        EXPECT_EQ(guard.trust(), c.trust) << c.name;
    }
}

}  // namespace
}  // namespace varnel
