// The peer on GStreamer alone (no remote): the offer's content, answer checks, sending
// before a connection, remote playback from RTP buffers, and the stderr contract. Runs in a
// network namespace with a veth pair (scripts/in-netns.sh); the gathering time-out case
// runs in one without any usable interface (--no-link).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "peer/dtls_certificate.hpp"
#include "peer/dtls_fingerprint.hpp"
#include "peer/opus_capability.hpp"
#include "peer/peer.hpp"
#include "peer/peer_stack.hpp"
#include "peer/remote_playback.hpp"
#include "peer_fixture.hpp"
#include "stderr_capture.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* FINGERPRINT =
    "sha-256 18:FE:D2:81:53:2F:85:B4:29:56:ED:50:61:2C:8D:9E:AF:6C:F3:45:A0:64:81:48:7C:F7:17:A9:"
    "31:7C:57:EE";

std::vector<std::string> sdp_lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        std::string line = sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Lines of each section: [0] the session, then one entry per m= line.
std::vector<std::vector<std::string>> sections(const std::string& sdp) {
    std::vector<std::vector<std::string>> out(1);
    for (const std::string& line : sdp_lines(sdp)) {
        if (line.starts_with("m=")) out.emplace_back();
        out.back().push_back(line);
    }
    return out;
}

// A well-formed answer to `offer` from a remote that will never show up.
std::string answer_to(const std::string& offer, bool with_fingerprint = true) {
    std::string mids;
    std::string media;
    for (const auto& section : sections(offer)) {
        if (!section[0].starts_with("m=")) continue;
        std::string mid;
        for (const std::string& line : section) {
            if (line.starts_with("a=mid:")) mid = line.substr(6);
        }
        mids += " " + mid;
        bool audio = section[0].starts_with("m=audio");
        media += audio ? "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                       : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
        media += "c=IN IP4 0.0.0.0\r\na=mid:" + mid +
                 "\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:active\r\n";
        media += audio ? "a=rtcp-mux\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
                         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
                       : "a=sctp-port:5000\r\n";
    }
    std::string fingerprint = with_fingerprint ? std::string("a=fingerprint:") + FINGERPRINT + "\r\n" : "";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE" + mids + "\r\n" +
           fingerprint + media;
}

class PeerGstTest : public PeerFixture {};

TEST(OpusCapability, IsOpusAndFreshEachTime) {
    CodecCapability a = opus_capability();
    CodecCapability b = opus_capability();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.mime_type, "audio/opus");
    EXPECT_EQ(a.clock_rate, 48000u);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.sdp_fmtp_line, "minptime=10;useinbandfec=1");
    EXPECT_TRUE(a.rtcp_feedback.empty());
    a.rtcp_feedback.push_back({"nack", ""});
    EXPECT_NE(a, b);
    EXPECT_TRUE(opus_capability().rtcp_feedback.empty()) << "records are independent";
}

TEST(OpusCapability, PreferencesRejectWhatIsNotAnAudioCodec) {
    init_peer_stack();
    CodecCapability video = opus_capability();
    video.mime_type = "video/VP8";
    EXPECT_EQ(opus_codec_preferences(video, 1).error(), "codec video/VP8 is not an audio codec");
    CodecCapability bad_fmtp = opus_capability();
    bad_fmtp.sdp_fmtp_line = "minptime";
    EXPECT_EQ(opus_codec_preferences(bad_fmtp, 1).error(), "fmtp parameter \"minptime\" is not key=value");
    EXPECT_TRUE(opus_codec_preferences(opus_capability(), 1).ok());
}

TEST(OpusCapability, PreferencesNameTheSsrcAndTheExtensionsUntilTheOfferIsMade) {
    init_peer_stack();
    Result<gst::Caps> preferences = opus_codec_preferences(opus_capability(), 3354697280u);
    ASSERT_TRUE(preferences.ok()) << preferences.error();
    gst::String text(gst_caps_to_string(preferences->get()));
    EXPECT_EQ(std::string(text.get()),
              "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, payload=(int)111, "
              "clock-rate=(int)48000, ssrc=(uint)3354697280, encoding-params=(string)2, "
              "minptime=(string)10, useinbandfec=(string)1, rtcp-fb-transport-cc=(boolean)true, "
              "extmap-1=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01, "
              "extmap-2=(string)urn:ietf:params:rtp-hdrext:sdes:mid");
    gst::Caps plain = without_header_extensions(preferences->get());
    gst::String plain_text(gst_caps_to_string(plain.get()));
    EXPECT_EQ(std::string(plain_text.get()),
              "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, payload=(int)111, "
              "clock-rate=(int)48000, ssrc=(uint)3354697280, encoding-params=(string)2, "
              "minptime=(string)10, useinbandfec=(string)1, rtcp-fb-transport-cc=(boolean)true");
}

TEST_F(PeerGstTest, OfferCarriesOpusOnlyAndTheEventsChannel) {
    Result<std::string> offer = peer_->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error();
    auto parts = sections(offer.value());
    ASSERT_EQ(parts.size(), 3u) << offer.value();

    const auto& audio = parts[1];
    EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    std::vector<std::string> codec_lines;
    std::vector<std::string> stream_lines;
    std::vector<std::string> candidates;
    for (const std::string& line : audio) {
        if (line.starts_with("a=rtpmap") || line.starts_with("a=fmtp") || line.starts_with("a=rtcp-fb") ||
            line.starts_with("a=extmap")) {
            codec_lines.push_back(line);
        }
        if (line.starts_with("a=msid") || line.starts_with("a=ssrc")) stream_lines.push_back(line);
        if (line.starts_with("a=candidate:")) candidates.push_back(line);
    }
    EXPECT_THAT(codec_lines,
                ElementsAre("a=rtpmap:111 OPUS/48000/2", "a=rtcp-fb:111 transport-cc",
                            "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                            "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid",
                            "a=fmtp:111 minptime=10;useinbandfec=1"));
    EXPECT_THAT(audio, ::testing::Contains("a=sendrecv"));
    // The stream the audio belongs to, and the SSRC it is sent with (RFC 8830, RFC 5576).
    ASSERT_EQ(stream_lines.size(), 3u) << offer.value();
    EXPECT_EQ(stream_lines[0], "a=msid:varnel-live audio");
    std::smatch ssrc;
    ASSERT_TRUE(std::regex_match(stream_lines[1], ssrc, std::regex(R"(a=ssrc:(\d+) msid:varnel-live audio)")))
        << stream_lines[1];
    EXPECT_THAT(stream_lines[2], ::testing::MatchesRegex("a=ssrc:" + ssrc[1].str() + " cname:\\S+"));

    EXPECT_THAT(parts[2][0], ::testing::MatchesRegex("m=application [0-9]+ UDP/DTLS/SCTP webrtc-datachannel"));
    EXPECT_THAT(parts[0], ::testing::Contains(::testing::StartsWith("a=group:BUNDLE ")));

    // Both sections name our ECDSA certificate by its own sha-256 fingerprint.
    Result<const char*> identity = dtls_identity_pem();
    ASSERT_TRUE(identity.ok());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::vector<DtlsFingerprint> fingerprints;
        for (const std::string& line : parts[i]) {
            if (!line.starts_with("a=fingerprint:")) continue;
            EXPECT_THAT(line, StartsWith("a=fingerprint:sha-256 "));
            if (auto fp = parse_fingerprint(line.substr(14))) fingerprints.push_back(*fp);
        }
        EXPECT_TRUE(certificate_matches(*identity, fingerprints)) << parts[i][0];
    }

    // Host candidates over UDP, on the namespace's two addresses.
    ASSERT_FALSE(candidates.empty());
    const std::regex host_udp(R"(a=candidate:\S+ 1 UDP \d+ 198\.18\.0\.[12] \d+ typ host)");
    for (const std::string& c : candidates) EXPECT_TRUE(std::regex_match(c, host_udp)) << c;
}

TEST_F(PeerGstTest, GarbageAnswerIsRejectedBeforeAnythingIsApplied) {
    Result<std::string> offer = peer_->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error();
    struct Case {
        std::string answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"garbage", "invalid SDP: line 1: not of the form <type>=<value>"},
        {"", "invalid SDP: empty text"},
        {"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "invalid SDP: no media section"},
        {answer_to(offer.value(), /*with_fingerprint=*/false), "answer has no usable DTLS fingerprint"},
    };
    for (const Case& c : cases) {
        Status applied = peer_->apply_answer(c.answer);
        ASSERT_FALSE(applied.ok()) << c.answer;
        EXPECT_EQ(applied.error(), c.error);
    }
    // Still waiting for its answer: a proper one is taken (a second answer would not be).
    Status applied = peer_->apply_answer(answer_to(offer.value()));
    EXPECT_TRUE(applied.ok()) << applied.error();
    EXPECT_FALSE(peer_->apply_answer(answer_to(offer.value())).ok());
}

TEST_F(PeerGstTest, SendingBeforeTheConnectionSucceeds) {
    Result<Encoder> encoder = Encoder::create();
    ASSERT_TRUE(encoder.ok());
    auto packet = [&] { return encoder->encode(std::vector<std::int16_t>(FRAME_SAMPLES)).value(); };
    EXPECT_TRUE(peer_->send_opus(packet()).ok());
    Result<std::string> offer = peer_->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_TRUE(peer_->send_opus(packet()).ok());
    ASSERT_TRUE(peer_->apply_answer(answer_to(offer.value())).ok());
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(peer_->send_opus(packet()).ok());
    EXPECT_THAT(events_.drain(), ::testing::IsEmpty());
}

TEST_F(PeerGstTest, KeepsGoingWhenNobodyReadsItsEvents) {
    events_.close_receiver();
    Result<std::string> offer = peer_->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(peer_->apply_answer(answer_to(offer.value())).ok());
    peer_->close();
    peer_->close();  // closing twice is harmless
}

TEST(PeerGstNoNetwork, NoUsableInterfaceMeansGatheringTimesOut) {
    StderrCapture stderr_capture;
    EventLog events;
    auto peer = create_peer(Pipes::create(), events.sender());
    ASSERT_TRUE(peer.ok()) << peer.error();
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> offer = peer.value()->create_offer();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error(), "ICE gathering timed out");
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 20s);
    peer.value()->close();
}

// ---- remote playback ----

// An RTP packet of payload type 111 carrying `payload`.
GstBuffer* rtp_packet(const std::vector<std::uint8_t>& payload, std::uint16_t seq) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(static_cast<guint>(payload.size()), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 111);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, seq * 960u);
    if (!payload.empty()) std::memcpy(gst_rtp_buffer_get_payload(&rtp), payload.data(), payload.size());
    gst_rtp_buffer_unmap(&rtp);
    return buffer;
}

// Each packet with Opus audio goes to the playback queue with its numbering and arrival;
// padding is skipped, a payload that is not Opus reported; the end of the track brings one
// summary line of what the speaker did.
TEST(RemotePlayback, QueuesEachAudioPacketForTheSpeaker) {
    init_peer_stack();
    Result<Encoder> encoder = Encoder::create();
    ASSERT_TRUE(encoder.ok());
    std::vector<std::int16_t> tone(FRAME_SAMPLES);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 24) % 2 ? 6000 : -6000;
    const std::vector<std::uint8_t> opus = encoder->encode(tone).value();
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> invalid = {0x03};  // code-3 packet without its count byte
    const std::string summary =
        "varnel-live: speaker: 0.0 s decoded, 0 ms concealed, 0 ms rebuilt from FEC, 0 ms shortened, "
        "0 ms lengthened, 0 ms skipped, 0 gaps, 0 late and 0 duplicate packets, 0 restarts";

    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> payloads;
        std::vector<std::uint16_t> queued;  // sequence numbers
        std::vector<std::string> stderr_lines;
    };
    const std::vector<Case> cases = {
        {"padding only: nothing at all", {empty, empty, empty}, {}, {}},
        {"audio", {opus, empty, opus, opus}, {0, 2, 3}, {summary}},
        {"an invalid payload is reported and skipped",
         {invalid, opus},
         {1},
         {"varnel-live: opus decode failed (-4) (frame 960)", summary}},
    };
    for (const Case& c : cases) {
        StderrCapture stderr_capture;
        Pipes pipes = Pipes::create();
        gst::Element pipeline = gst::make_element("pipeline");
        gst::Element src = gst::make_element("appsrc");
        gst::Element sink = gst::make_element("appsink");
        gst::Caps caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                           "payload", G_TYPE_INT, 111, "clock-rate", G_TYPE_INT, 48000,
                                           "encoding-name", G_TYPE_STRING, "OPUS", nullptr));
        g_object_set(src.get(), "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
        g_object_set(sink.get(), "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), sink.get(), nullptr);
        ASSERT_TRUE(gst_element_link(src.get(), sink.get()));
        ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

        std::atomic<bool> stop{false};
        gst::Element sink_ref(GST_ELEMENT(gst_object_ref(sink.get())));
        const Instant before = PlayoutClock::now();
        std::thread playback([&, sink_ref = std::move(sink_ref)]() mutable {
            play_remote(std::move(sink_ref), pipes, stop);
        });
        std::uint16_t seq = 0;
        for (const auto& payload : c.payloads) {
            EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src.get()), rtp_packet(payload, seq++)), GST_FLOW_OK);
        }
        // End of stream ends the playback thread once it has taken every packet.
        gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
        playback.join();
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);

        std::vector<std::uint16_t> queued;
        pipes.playback->drain([&](const RtpPacket& p) {
            queued.push_back(p.seq);
            EXPECT_EQ(p.timestamp, p.seq * 960u) << c.name;
            EXPECT_TRUE(std::ranges::equal(p.bytes(), opus)) << c.name;
            EXPECT_GE(p.arrival, before) << c.name;
            EXPECT_LE(p.arrival, PlayoutClock::now()) << c.name;
        });
        EXPECT_EQ(queued, c.queued) << c.name;
        // The level is the speaker's business: it follows what is played, not what arrives.
        EXPECT_EQ(pipes.out_level->stamp_ms(), 0u) << c.name;
        EXPECT_EQ(stderr_capture.lines(), c.stderr_lines) << c.name;
    }
}

TEST(RemotePlayback, StopsWhenAskedWhileNothingArrives) {
    init_peer_stack();
    gst::Element sink = gst::make_element("appsink");
    ASSERT_NE(gst_element_set_state(sink.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    std::atomic<bool> stop{false};
    std::thread playback([&, s = gst::Element(GST_ELEMENT(gst_object_ref(sink.get())))]() mutable {
        play_remote(std::move(s), Pipes::create(), stop);
    });
    stop = true;
    playback.join();  // returns within PLAYBACK_POLL
    gst_element_set_state(sink.get(), GST_STATE_NULL);
}

// ---- standard error ----

TEST(PeerStack, LibraryLoggingStaysOffStandardErrorUnlessItIsAnError) {
    init_peer_stack();
    StderrCapture stderr_capture;
    g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "a warning that must not show");
    g_log("GStreamer", G_LOG_LEVEL_MESSAGE, "chatter");
    g_log("GStreamer", G_LOG_LEVEL_DEBUG, "debug chatter");
    GST_ERROR("a GStreamer debug-log error line");
    g_log("GStreamer", G_LOG_LEVEL_CRITICAL, "gst_thing: assertion 'x' failed\nsecond line");
    EXPECT_THAT(stderr_capture.lines(),
                ElementsAre("varnel-live: GStreamer: gst_thing: assertion 'x' failed second line"));
}

}  // namespace
}  // namespace varnel::testing
