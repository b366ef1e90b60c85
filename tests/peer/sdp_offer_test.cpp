// What the offer declares before it is applied: the audio's stream and track next to its
// SSRC, and our certificate's own fingerprint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/sdp_offer.hpp"

namespace varnel {
namespace {

using ::testing::ElementsAre;

// An offer as webrtcbin writes it, with `audio_attributes` in its first media section.
std::string offer_text(const std::string& audio_attributes, const std::string& media = "audio") {
    // The first media section, of kind media on port 9, carries sendrecv, an OPUS rtpmap,
    // audio_attributes and a fingerprint; the application section is on port 0 with its own MID
    // and fingerprint, so the text holds two fingerprint lines.
    return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio0 application1\r\n"
           "m=" + media + " 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\n"
           "a=rtpmap:111 OPUS/48000/2\r\n" + audio_attributes +
           "a=fingerprint:sha-256 AA:BB\r\n"
           "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:application1\r\n"
           "a=fingerprint:sha-256 AA:BB\r\n";
}

// Uses GStreamer's parser directly, so these offers are not held to the answer's syntax check.
gst::SdpMessage parse(const std::string& text) {
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new_from_text(text.c_str(), &raw);
    return gst::SdpMessage(raw);
}

// The attribute lines of the first media section.
std::vector<std::string> audio_lines(const GstSDPMessage& sdp) {
    std::vector<std::string> out;
    const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, 0);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        // An attribute with no value or an empty one shows as its key alone, such as "sendrecv";
        // others show as key:value.
        out.push_back(std::string(a->key) + (a->value && *a->value ? ":" + std::string(a->value) : ""));
    }
    return out;
}

TEST(SdpOffer, DeclaresTheStreamNextToTheSsrc) {
    gst::SdpMessage sdp = parse(offer_text(
        "a=ssrc:3354697280 msid:user1@host-1 webrtctransceiver0\r\n"
        "a=ssrc:3354697280 cname:user1@host-1\r\na=mid:audio0\r\n"));
    Result<std::string> mid = declare_local_stream(*sdp);
    ASSERT_TRUE(mid.ok()) << mid.error();
    EXPECT_EQ(mid.value(), "audio0");
    // declare_local_stream returns the MID, adds one media-level msid line just before the first
    // ssrc line, rewrites the ssrc msid line in place to the same stream and track, and leaves the
    // cname line and the rest in their order.
    EXPECT_THAT(audio_lines(*sdp),
                ElementsAre("sendrecv", "rtpmap:111 OPUS/48000/2", "msid:varnel-live audio",
                            "ssrc:3354697280 msid:varnel-live audio", "ssrc:3354697280 cname:user1@host-1",
                            "mid:audio0", "fingerprint:sha-256 AA:BB"));
}

TEST(SdpOffer, RefusesAnOfferThatCannotDeclareItsStream) {
    struct Case {
        std::string text;
        std::string error;
    };
    // An SSRC counts as declared only through a numeric a=ssrc line with a cname; one with only
    // msid, or a non-numeric id, is refused with the same message. A media-level msid that is
    // already there is refused too.
    const std::vector<Case> cases = {
        {offer_text("a=ssrc:1 cname:c\r\na=mid:video0\r\n", "video"), "the offer has no audio section"},
        {offer_text("a=ssrc:1 cname:c\r\n"), "the offer's audio section has no MID"},
        {offer_text("a=mid:audio0\r\n"), "the offer does not declare the audio's SSRC"},
        {offer_text("a=ssrc:1 msid:a b\r\na=mid:audio0\r\n"), "the offer does not declare the audio's SSRC"},
        {offer_text("a=ssrc:x cname:c\r\na=mid:audio0\r\n"), "the offer does not declare the audio's SSRC"},
        {offer_text("a=msid:s t\r\na=ssrc:1 cname:c\r\na=mid:audio0\r\n"),
         "the offer's audio section has an msid already"},
    };
    for (const Case& c : cases) {
        gst::SdpMessage sdp = parse(c.text);
        Result<std::string> mid = declare_local_stream(*sdp);
        ASSERT_FALSE(mid.ok()) << c.text;
        EXPECT_EQ(mid.error(), c.error);
    }
}

TEST(SdpOffer, FingerprintIsReplacedEverywhere) {
    DtlsFingerprint ours{"sha-256", std::vector<std::uint8_t>(32, 0xAB)};
    const std::string value = fingerprint_text(ours);
    // The prepended line adds a third fingerprint to the two in the media sections, so three lines
    // must each read exactly fingerprint_text's value.
    gst::SdpMessage sdp = parse("a=fingerprint:sha-256 00:11\r\n" + offer_text("a=mid:audio0\r\n"));
    ASSERT_TRUE(declare_fingerprint(*sdp, ours).ok());
    gst::String text(gst_sdp_message_as_text(sdp.get()));
    std::string out = text.get();
    std::size_t count = 0;
    // Each match is checked up to its CRLF, so the whole value must be equal, not just its start.
    for (std::size_t at = out.find("a=fingerprint:"); at != std::string::npos; at = out.find("a=fingerprint:", at + 1)) {
        ++count;
        EXPECT_EQ(out.substr(at, out.find("\r\n", at) - at), "a=fingerprint:" + value);
    }
    EXPECT_EQ(count, 3u);

    // With no fingerprint line anywhere, there is nothing to replace and the call fails.
    gst::SdpMessage none = parse("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\n");
    EXPECT_EQ(declare_fingerprint(*none, ours).error(), "the offer has no DTLS fingerprint");
}

}  // namespace
}  // namespace varnel
