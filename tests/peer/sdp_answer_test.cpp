// The answer's syntax check (GStreamer's own parser accepts nearly anything), the
// fingerprints that apply to each media section, the header extensions and the Opus terms
// it accepts, and whether the answerer is ICE-lite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/sdp_answer.hpp"

namespace varnel {
namespace {

// Two well-formed fingerprints with different hash names; the tests count how many of them apply
// to each section and never look at their digits.
constexpr const char* FP_A =
    "sha-256 18:FE:D2:81:53:2F:85:B4:29:56:ED:50:61:2C:8D:9E:AF:6C:F3:45:A0:64:81:48:7C:F7:17:A9:"
    "31:7C:57:EE";
constexpr const char* FP_B =
    "sha-1 FC:F5:2A:3E:EB:29:0A:A6:6F:73:05:0E:06:BF:F2:1C:41:F2:37:B6";

std::string answer_text(const std::string& session_extra, const std::string& audio_extra,
                        const std::string& app_port = "9") {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session_extra +
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:audio0\r\n" +
           audio_extra + "m=application " + app_port +
           " UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
}

TEST(SdpAnswer, RejectsTextThatIsNotSdp) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string ok = answer_text("", "");
    // The NUL case builds its string with an explicit length of 62, the full length of its
    // literal, so the embedded NUL and the "y\r\n" after it stay in the text; a plain const char*
    // would stop at the NUL. A v= anywhere but the first line, and an m= before o=, s= and t= have
    // all come, are errors of their own.
    const std::vector<Case> cases = {
        {"", "invalid SDP: empty text"},
        {"garbage", "invalid SDP: line 1: not of the form <type>=<value>"},
        {"{\"type\":\"answer\"}", "invalid SDP: line 1: not of the form <type>=<value>"},
        {"v=1\r\n", "invalid SDP: line 1: expected v=0"},
        {"o=- 1 2 IN IP4 127.0.0.1\r\nv=0\r\n", "invalid SDP: line 1: expected v=0"},
        {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "invalid SDP: no media section"},
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\n", "invalid SDP: line 2: media section before o=, s= and t="},
        {"v=0\r\no=-\r\ns=-\r\nt=0 0\r\nm=audio nine RTP/AVP 0\r\n",
         "invalid SDP: line 5: malformed m= line"},
        {"v=0\r\no=-\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP\r\n", "invalid SDP: line 5: malformed m= line"},
        {"v=0\r\n\r\no=-\r\n", "invalid SDP: line 2: empty line"},
        {"v=0\r\nX=1\r\n", "invalid SDP: line 2: not of the form <type>=<value>"},
        {"v=0\r\no=-\r\nv=0\r\n", "invalid SDP: line 3: v= only opens the description"},
        {ok + "garbage\r\n", "invalid SDP: line 10: not of the form <type>=<value>"},
        {std::string("v=0\r\no=-\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=x\0y\r\n", 62),
         "invalid SDP: line 6: NUL byte"},
        {"v=0\r\no=- 1\r2\r\n", "invalid SDP: line 2: stray carriage return"},
    };
    for (const Case& c : cases) {
        Result<gst::SdpMessage> parsed = parse_sdp_answer(c.text);
        // ASSERT rather than EXPECT, so the error is read on the next line only once parsing has
        // failed.
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
    EXPECT_TRUE(parse_sdp_answer(ok).ok());
    // One trailing empty line is accepted, while an empty line between two lines fails, as the
    // empty-line case above shows.
    EXPECT_TRUE(parse_sdp_answer(answer_text("", "") + "\r\n").ok()) << "a trailing empty line";
}

TEST(SdpAnswer, FingerprintsPerMediaSection) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> per_section;  // usable fingerprints of each section in use
    };
    const std::string fa = std::string("a=fingerprint:") + FP_A + "\r\n";
    const std::string fb = std::string("a=fingerprint:") + FP_B + "\r\n";
    // With fa at session level and fb twice in audio, audio gets 2 and the application section
    // keeps the session's 1, so media-level lines replace the session's rather than add to them. A
    // weak hash such as md5, or a digest as short as "00", is not usable; a section on port 0
    // drops out of the result, shortening it to one entry.
    const std::vector<Case> cases = {
        {"session level applies to every section", answer_text(fa, ""), {1, 1}},
        {"media level replaces session level", answer_text(fa, fb + fb), {2, 1}},
        {"none", answer_text("", ""), {0, 0}},
        {"untrusted or malformed ones do not count",
         answer_text("a=fingerprint:md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n",
                     "a=fingerprint:sha-256 00\r\n"),
         {0, 0}},
        {"a rejected section (port 0) is left out", answer_text(fa, "", "0"), {1}},
    };
    for (const Case& c : cases) {
        Result<gst::SdpMessage> parsed = parse_sdp_answer(c.text);
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
        std::vector<std::size_t> counts;
        // answer_fingerprints yields one collection per section in use, in section order, and only
        // their sizes are compared.
        for (const auto& section : answer_fingerprints(*parsed.value())) counts.push_back(section.size());
        EXPECT_THAT(counts, ::testing::ElementsAreArray(c.per_section)) << c.name;
    }
}

TEST(SdpAnswer, HeaderExtensionsWeMaySend) {
    const std::string twcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    const std::string mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
    struct Case {
        const char* name;
        std::string text;
        std::vector<HeaderExtension> accepted;
    };
    // Ids 0 and 15, a non-number and a line without a URI are all dropped. In the duplicate case
    // extmap:1 for twcc is taken, the second id 1 is dropped for its id, and extmap:2 for twcc is
    // dropped for its URI, leaving one entry. A direction counts only if it lets the answerer
    // receive: sendrecv or recvonly.
    const std::vector<Case> cases = {
        {"both, with the answer's ids", answer_text("", "a=extmap:3 " + twcc + "\r\na=extmap:4 " + mid + "\r\n"),
         {{3, twcc}, {4, mid}}},
        {"none", answer_text("", ""), {}},
        {"directions that let the answerer receive",
         answer_text("", "a=extmap:1/sendrecv " + twcc + "\r\na=extmap:2/recvonly " + mid + "\r\n"),
         {{1, twcc}, {2, mid}}},
        {"directions that do not",
         answer_text("", "a=extmap:1/sendonly " + twcc + "\r\na=extmap:2/inactive " + mid + "\r\n"), {}},
        {"attributes after the URI", answer_text("", "a=extmap:2 " + mid + " extra\r\n"), {{2, mid}}},
        {"ids beyond the one-byte form, or malformed",
         answer_text("", "a=extmap:15 " + twcc + "\r\na=extmap:0 " + mid + "\r\na=extmap:x " + mid +
                             "\r\na=extmap:2\r\n"),
         {}},
        {"an id or URI given twice: the first counts",
         answer_text("", "a=extmap:1 " + twcc + "\r\na=extmap:1 " + mid + "\r\na=extmap:2 " + twcc + "\r\n"),
         {{1, twcc}}},
        {"session-level extmap lines do not count", answer_text("a=extmap:1 " + twcc + "\r\n", ""), {}},
    };
    for (const Case& c : cases) {
        Result<gst::SdpMessage> parsed = parse_sdp_answer(c.text);
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
        // The vectors compare in order, so the extensions must come back in the order of the
        // answer's extmap lines.
        EXPECT_EQ(accepted_send_extensions(*parsed.value()), c.accepted) << c.name;
    }
    // A rejected audio section accepts nothing.
    const std::string rejected = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                 "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=extmap:1 " + twcc + "\r\n";
    // This answer has no application section, and the audio section's port 0 alone must empty the
    // result despite a valid extmap line.
    Result<gst::SdpMessage> parsed = parse_sdp_answer(rejected);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_TRUE(accepted_send_extensions(*parsed.value()).empty());
}

// An ICE-lite answerer never checks, so how often our checks go depends on it.
TEST(SdpAnswer, IceLiteAnswerer) {
    struct Case {
        const char* name;
        std::string text;
        bool lite;
    };
    // Only an attribute named ice-lite counts, at either level; "lite" as another attribute's
    // value, as in ice-ufrag:lite, does not.
    const std::vector<Case> cases = {
        {"full ICE", answer_text("", ""), false},
        {"session level", answer_text("a=ice-lite\r\n", ""), true},
        {"media level", answer_text("", "a=ice-lite\r\n"), true},
        {"another attribute", answer_text("a=ice-options:trickle\r\n", "a=ice-ufrag:lite\r\n"), false},
    };
    for (const Case& c : cases) {
        Result<gst::SdpMessage> parsed = parse_sdp_answer(c.text);
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
        EXPECT_EQ(answer_is_ice_lite(*parsed.value()), c.lite) << c.name;
    }
}

// What the answer's fmtp for payload type 111 asks of our Opus stream (RFC 7587, 6.1).
TEST(SdpAnswer, OpusTermsOfOurPayloadType) {
    const std::string opus = "a=rtpmap:111 opus/48000/2\r\n";
    struct Case {
        const char* name;
        std::string text;
        OpusSendTerms terms;
    };
    // 6000 and 8000 are the lowest bitrate and playback rate kept, while 5999, 96000, a negative
    // bitrate and words like yes and true drop the term. In the malformed case the only term that
    // survives is " useinbandfec = 1 ", so spaces around names and values are trimmed, while an
    // empty name, a bare name and 2e4 are skipped. Names match in any case, only the first fmtp
    // for 111 counts, and 111 must map to opus.
    const std::vector<Case> cases = {
        {"Chromium's and pion's answer", answer_text("", opus + "a=fmtp:111 minptime=10;useinbandfec=1\r\n"),
         {.inband_fec = true}},
        {"no fmtp: nothing asked", answer_text("", opus), {}},
        {"useinbandfec=0", answer_text("", opus + "a=fmtp:111 minptime=10;useinbandfec=0\r\n"), {}},
        {"every term, spaces after the semicolons, names in any case",
         answer_text("", opus + "a=fmtp:111 maxplaybackrate=16000; sprop-maxcapturerate=16000; "
                                "MaxAverageBitrate=20000; stereo=1; useinbandfec=1; usedtx=1; CBR=1\r\n"),
         {.inband_fec = true, .max_average_bitrate = 20000, .max_playback_rate = 16000, .cbr = true, .dtx = true}},
        {"the lowest values the RFC allows",
         answer_text("", opus + "a=fmtp:111 maxaveragebitrate=6000;maxplaybackrate=8000\r\n"),
         {.max_average_bitrate = 6000, .max_playback_rate = 8000}},
        {"values it does not allow are dropped",
         answer_text("", opus + "a=fmtp:111 maxaveragebitrate=5999;maxplaybackrate=96000;useinbandfec=yes;"
                                "usedtx=true;maxaveragebitrate=-20000\r\n"),
         {}},
        {"malformed parameters are skipped",
         answer_text("", opus + "a=fmtp:111 ;;useinbandfec;=1; maxaveragebitrate=2e4; useinbandfec = 1 \r\n"),
         {.inband_fec = true}},
        {"the first fmtp line for 111 counts",
         answer_text("", opus + "a=fmtp:111 useinbandfec=1\r\na=fmtp:111 useinbandfec=0\r\n"),
         {.inband_fec = true}},
        {"another payload type's fmtp", answer_text("", opus + "a=fmtp:110 useinbandfec=1\r\n"), {}},
        {"111 mapped to another codec",
         answer_text("", "a=rtpmap:111 G722/8000\r\na=fmtp:111 useinbandfec=1\r\n"), {}},
        {"a rejected audio section",
         "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\n" + opus +
             "a=fmtp:111 useinbandfec=1\r\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<gst::SdpMessage> parsed = parse_sdp_answer(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // Each field is compared on its own so a failure names the term that differs; stereo and
        // sprop-maxcapturerate in the full case are parsed past but no field of theirs is checked.
        const OpusSendTerms terms = answer_opus_terms(*parsed.value());
        EXPECT_EQ(terms.inband_fec, c.terms.inband_fec);
        EXPECT_EQ(terms.max_average_bitrate, c.terms.max_average_bitrate);
        EXPECT_EQ(terms.max_playback_rate, c.terms.max_playback_rate);
        EXPECT_EQ(terms.cbr, c.terms.cbr);
        EXPECT_EQ(terms.dtx, c.terms.dtx);
    }
}

}  // namespace
}  // namespace varnel
