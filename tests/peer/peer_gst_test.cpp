// The peer on GStreamer alone (no remote): the offer's content, answer checks, sending
// before a connection, the send path and the receive tap on RTP buffers, and the stderr
// contract. Runs in a
// network namespace with a veth pair (scripts/in-netns.sh); the gathering time-out case
// runs in one without any usable interface (--no-link).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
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
#include "peer/receive_tap.hpp"
#include "peer/send_path.hpp"
#include "peer_fixture.hpp"
#include "stderr_capture.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A sha-256 fingerprint in SDP form, used only by answer_to. The remote it claims to describe
// never connects, so no certificate ever has to match it.
constexpr const char* FINGERPRINT =
    "sha-256 18:FE:D2:81:53:2F:85:B4:29:56:ED:50:61:2C:8D:9E:AF:6C:F3:45:A0:64:81:48:7C:F7:17:A9:"
    "31:7C:57:EE";

// Splits on '\n' and strips one trailing '\r' from each line, so both CRLF and LF text work. Empty
// lines are dropped, and a last line with no newline is kept. Example: "v=0\r\n\r\nm=x" gives
// {"v=0", "m=x"}.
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
    // Starts with one empty section so that lines before the first m= collect in [0]. An SDP with
    // no m= line therefore comes back as a single section.
    std::vector<std::vector<std::string>> out(1);
    for (const std::string& line : sdp_lines(sdp)) {
        if (line.starts_with("m=")) out.emplace_back();
        out.back().push_back(line);
    }
    return out;
}

// A well-formed answer to `offer` from a remote that will never show up.
std::string answer_to(const std::string& offer, bool with_fingerprint = true) {
    // Gathers " mid" for each media section in offer order, so the answer's BUNDLE group lists the
    // same mids in the same order as the offer.
    std::string mids;
    std::string media;
    for (const auto& section : sections(offer)) {
        // Skips the session section, which sections() always puts first.
        if (!section[0].starts_with("m=")) continue;
        std::string mid;
        for (const std::string& line : section) {
            // If a section has several a=mid lines, the last one wins. If it has none, the mid
            // stays empty and the answer repeats that.
            if (line.starts_with("a=mid:")) mid = line.substr(6);
        }
        mids += " " + mid;
        // Any media section that is not audio is answered as the data channel, which matches the
        // offer's two sections.
        bool audio = section[0].starts_with("m=audio");
        // Accepts only payload type 111, the one Opus number the offer carries.
        media += audio ? "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                       : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
        // The ICE credentials are fixed. a=setup:active makes the answerer the DTLS client, which
        // leaves the peer as the server.
        media += "c=IN IP4 0.0.0.0\r\na=mid:" + mid +
                 "\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:active\r\n";
        media += audio ? "a=rtcp-mux\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
                         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
                       : "a=sctp-port:5000\r\n";
    }
    // The fingerprint is put at session level, so it covers every media section. Leaving it out
    // produces the "no usable DTLS fingerprint" rejection.
    std::string fingerprint = with_fingerprint ? std::string("a=fingerprint:") + FINGERPRINT + "\r\n" : "";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE" + mids + "\r\n" +
           fingerprint + media;
}

// An alias of the fixture, so each TEST_F gets a fresh peer plus the fixture's sender and stderr
// checks at teardown.
class PeerGstTest : public PeerFixture {};

// Changing one copy's rtcp_feedback makes the two copies unequal, and a later call still returns
// an empty list. So equality compares the feedback, and calls share no state.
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

// Each bad field gets its own exact message. A fmtp item without '=' is rejected, and so is a MIME
// type outside audio/.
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
    // The second argument turns up as the caps' ssrc field.
    Result<gst::Caps> preferences = opus_codec_preferences(opus_capability(), 3354697280u);
    ASSERT_TRUE(preferences.ok()) << preferences.error();
    gst::String text(gst_caps_to_string(preferences->get()));
    // The fmtp parameters become string fields, transport-cc feedback becomes a boolean field, and
    // each header extension becomes an extmap-N field numbered from 1.
    EXPECT_EQ(std::string(text.get()),
              "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, payload=(int)111, "
              "clock-rate=(int)48000, ssrc=(uint)3354697280, encoding-params=(string)2, "
              "minptime=(string)10, useinbandfec=(string)1, rtcp-fb-transport-cc=(boolean)true, "
              "extmap-1=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01, "
              "extmap-2=(string)urn:ietf:params:rtp-hdrext:sdes:mid");
    // Only the extmap-N fields are removed; the transport-cc feedback field stays.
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
    // The offer should have exactly three sections: the session, audio, and the data channel.
    auto parts = sections(offer.value());
    ASSERT_EQ(parts.size(), 3u) << offer.value();

    const auto& audio = parts[1];
    EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    std::vector<std::string> codec_lines;
    std::vector<std::string> stream_lines;
    std::vector<std::string> candidates;
    // Splits the audio section's lines by prefix into codec, stream and candidate lines.
    for (const std::string& line : audio) {
        if (line.starts_with("a=rtpmap") || line.starts_with("a=fmtp") || line.starts_with("a=rtcp-fb") ||
            line.starts_with("a=extmap")) {
            codec_lines.push_back(line);
        }
        if (line.starts_with("a=msid") || line.starts_with("a=ssrc")) stream_lines.push_back(line);
        if (line.starts_with("a=candidate:")) candidates.push_back(line);
    }
    // ElementsAre checks the order as well: rtpmap, then rtcp-fb, then both extmaps, then fmtp
    // last.
    EXPECT_THAT(codec_lines,
                ElementsAre("a=rtpmap:111 OPUS/48000/2", "a=rtcp-fb:111 transport-cc",
                            "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                            "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid",
                            "a=fmtp:111 minptime=10;useinbandfec=1"));
    EXPECT_THAT(audio, ::testing::Contains("a=sendrecv"));
    // The stream the audio belongs to, and the SSRC it is sent with (RFC 8830, RFC 5576).
    ASSERT_EQ(stream_lines.size(), 3u) << offer.value();
    EXPECT_EQ(stream_lines[0], "a=msid:varnel-live audio");
    // Captures the SSRC digits so that the cname line can be required to name the same SSRC.
    std::smatch ssrc;
    ASSERT_TRUE(std::regex_match(stream_lines[1], ssrc, std::regex(R"(a=ssrc:(\d+) msid:varnel-live audio)")))
        << stream_lines[1];
    EXPECT_THAT(stream_lines[2], ::testing::MatchesRegex("a=ssrc:" + ssrc[1].str() + " cname:\\S+"));

    // Only the application port may vary; the protocol must be SCTP over DTLS.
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
            // substr(14) drops the 14 characters of "a=fingerprint:". Lines that fail to parse are
            // left out of the list.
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
        // Each malformed answer fails with its exact message. The valid answer accepted afterwards
        // shows that none of them changed the peer's state.
        Result<OpusSendTerms> applied = peer_->apply_answer(c.answer);
        ASSERT_FALSE(applied.ok()) << c.answer;
        EXPECT_EQ(applied.error(), c.error);
    }
    // Still waiting for its answer: a proper one is taken (a second answer would not be).
    Result<OpusSendTerms> applied = peer_->apply_answer(answer_to(offer.value()));
    EXPECT_TRUE(applied.ok()) << applied.error();
    // Once an answer has been applied, another one is refused.
    EXPECT_FALSE(peer_->apply_answer(answer_to(offer.value())).ok());
}

TEST_F(PeerGstTest, SendingBeforeTheConnectionSucceeds) {
    Result<Encoder> encoder = Encoder::create();
    ASSERT_TRUE(encoder.ok());
    // Encodes one frame of zeros, giving a fresh Opus packet for each call.
    auto packet = [&] { return encoder->encode(std::vector<std::int16_t>(FRAME_SAMPLES)).value(); };
    // Sends must succeed at every stage: before the offer, between the offer and the answer, and
    // after an answer from a remote that never connects.
    EXPECT_TRUE(peer_->send_opus(packet()).ok());
    Result<std::string> offer = peer_->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_TRUE(peer_->send_opus(packet()).ok());
    ASSERT_TRUE(peer_->apply_answer(answer_to(offer.value())).ok());
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(peer_->send_opus(packet()).ok());
    // drain() leaves out loss reports, so no connect, close or data-channel event may have come.
    EXPECT_THAT(events_.drain(), ::testing::IsEmpty());
}

TEST_F(PeerGstTest, KeepsGoingWhenNobodyReadsItsEvents) {
    // With the receiver closed, every event the peer sends finds the channel closed.
    // all_senders_gone in TearDown then returns true at once, and TearDown calls close() a third
    // time.
    events_.close_receiver();
    Result<std::string> offer = peer_->create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(peer_->apply_answer(answer_to(offer.value())).ok());
    peer_->close();
    peer_->close();  // closing twice is harmless
}

// A plain TEST with its own capture and log, so the fixture's stderr and sender checks at teardown
// don't run here.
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
    // The gathering time-out must end the offer somewhere from 10 s up to, but not including, 20
    // s.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 20s);
    peer.value()->close();
}

// ---- the send path ----

// An RTP packet as it left the send path.
struct SentPacket {
    // Sequence numbers are 16 bits, so differences are taken modulo 65536.
    std::uint16_t seq;
    std::uint32_t timestamp;
    std::uint32_t ssrc;
    std::uint8_t payload_type;
    bool marker;
    std::vector<std::uint8_t> payload;
};

// The send path into a stand-in for webrtcbin's audio pad: a ghost pad that holds buffers in a
// blocking probe until it is given its target, as webrtcbin's does until the answer lets us
// send. Nothing may be pushed into it before: the caller's thread would wait there. Once
// linked, every packet leaves at once with RTP timestamps that count samples (+960, a jump of
// exactly the lost samples), the marker on the first, payload type 111 and our SSRC.
TEST(SendPath, WaitsForWebrtcbinThenSendsEachPacketAtOnceStampedBySamples) {
    init_peer_stack();
    gst::Element pipeline = gst::make_element("pipeline");
    // The bin holds the appsink so that the ghost pad on the bin can later be pointed at the
    // appsink's sink pad.
    gst::Element webrtc_stand_in = gst::make_element("bin");
    gst::Element sink = gst::make_element("appsink");
    ASSERT_TRUE(pipeline && webrtc_stand_in && sink);
    // sync=FALSE hands buffers over at once instead of at their running time. async=FALSE lets the
    // pipeline reach PLAYING without prerolling a buffer.
    g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(webrtc_stand_in.get()), sink.get());
    gst_bin_add(GST_BIN(pipeline.get()), webrtc_stand_in.get());
    GstPad* ghost = gst_ghost_pad_new_no_target("sink_0", GST_PAD_SINK);
    gst_element_add_pad(webrtc_stand_in.get(), ghost);
    // A blocking buffer probe. Its callback returns GST_PAD_PROBE_OK, which keeps the pad blocked
    // until the probe is removed.
    const gulong block = gst_pad_add_probe(
        ghost, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);

    constexpr std::uint32_t SSRC = 3354697280u;
    // The send path is built onto the untargeted ghost pad before the pipeline plays.
    Result<SendPath> send = SendPath::create(pipeline.get(), ghost, SSRC);
    ASSERT_TRUE(send.ok()) << send.error();
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const std::vector<std::uint8_t> silence = {0xf8, 0xff, 0xfe};  // an Opus packet of silence
    // The three sends before the target is set must return at once. The first packet after linking
    // still carries the marker, so none of these three reached the sink.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(send->send(silence, 0).ok()) << "accepted and dropped";

    // What webrtcbin does once the answer lets us send.
    gst::Pad sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
    // The target is set before the block is lifted, so the first buffer through finds a linked
    // pad.
    ASSERT_TRUE(gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), sink_pad.get()));
    gst_pad_remove_probe(ghost, block);

    // Each step should be 960 plus the samples lost before that packet. Index 3 gives 960 + 8641 =
    // 9601, and index 5 gives 961. Eight packets give seven steps.
    const std::vector<std::uint64_t> lost = {0, 0, 0, 8641, 0, 1, 0, 0};
    std::vector<SentPacket> sent;
    for (std::uint64_t l : lost) {
        ASSERT_TRUE(send->send(silence, l).ok());
        // On its way out before send() returned: nothing of ours queues it.
        gst::Sample sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 0));
        ASSERT_TRUE(sample) << "packet " << sent.size() << " was not out when send() returned";
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample.get()), GST_MAP_READ, &rtp));
        const auto* bytes = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        // Every field and the payload bytes are copied out before the unmap, because the mapping
        // is valid only until then.
        sent.push_back({gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp), gst_rtp_buffer_get_ssrc(&rtp),
                        gst_rtp_buffer_get_payload_type(&rtp), gst_rtp_buffer_get_marker(&rtp) != 0,
                        std::vector<std::uint8_t>(bytes, bytes + gst_rtp_buffer_get_payload_len(&rtp))});
        gst_rtp_buffer_unmap(&rtp);
    }
    // The send path is stopped before the pipeline goes to NULL.
    send->stop();
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    ASSERT_EQ(sent.size(), lost.size());
    std::vector<std::uint32_t> steps;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].payload_type, 111);
        EXPECT_EQ(sent[i].ssrc, SSRC);
        EXPECT_EQ(sent[i].marker, i == 0);
        EXPECT_EQ(sent[i].payload, silence);
        if (i == 0) continue;
        // The cast to uint16 makes a wrap count as one step, e.g. 0 - 65535 gives 1.
        EXPECT_EQ(static_cast<std::uint16_t>(sent[i].seq - sent[i - 1].seq), 1u);
        steps.push_back(sent[i].timestamp - sent[i - 1].timestamp);
    }
    EXPECT_THAT(steps, ElementsAre(960u, 960u, 960u + 8641u, 960u, 961u, 960u, 960u));
}

// ---- the receive tap ----

// An RTP packet of `payload_type` carrying `payload`.
GstBuffer* rtp_packet(const std::vector<std::uint8_t>& payload, std::uint16_t seq, std::uint8_t payload_type = 111) {
    // No padding and no CSRCs. An empty payload gives a packet with a zero-length payload, which
    // the cases call padding.
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(static_cast<guint>(payload.size()), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, payload_type);
    gst_rtp_buffer_set_seq(&rtp, seq);
    // The timestamp is derived from seq, so a drained packet can be checked against its own
    // sequence number.
    gst_rtp_buffer_set_timestamp(&rtp, seq * 960u);
    gst_rtp_buffer_set_ssrc(&rtp, 77);
    if (!payload.empty()) std::memcpy(gst_rtp_buffer_get_payload(&rtp), payload.data(), payload.size());
    gst_rtp_buffer_unmap(&rtp);
    // The caller owns the buffer. gst_app_src_push_buffer takes that ownership.
    return buffer;
}

// Each packet with Opus audio goes to the playback queue with its numbering and arrival, in
// the order it came (a late one included); padding and other payload types are skipped, a
// payload that is not Opus is reported. Nothing passes on to what follows the tap.
TEST(ReceiveTap, QueuesEachAudioPacketAsItArrives) {
    init_peer_stack();
    Result<Encoder> encoder = Encoder::create();
    ASSERT_TRUE(encoder.ok());
    std::vector<std::int16_t> tone(FRAME_SAMPLES);
    // A square wave that flips sign every 24 samples, so the encoder has real audio to code.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 24) % 2 ? 6000 : -6000;
    const std::vector<std::uint8_t> opus = encoder->encode(tone).value();
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> invalid = {0x03};  // code-3 packet without its count byte

    struct Sent {
        std::vector<std::uint8_t> payload;
        std::uint16_t seq;
        std::uint8_t payload_type = 111;
    };
    struct Case {
        const char* name;
        std::vector<Sent> packets;
        // The sequence numbers expected in the playback queue, in the order they should come out.
        std::vector<std::uint16_t> queued;  // sequence numbers
        std::vector<std::string> stderr_lines;
        // Whether the tap should report having received audio. It is false only in the
        // padding-only case.
        bool received;
    };
    const std::vector<Case> cases = {
        {"padding only: nothing at all", {{empty, 0}, {empty, 1}, {empty, 2}}, {}, {}, false},
        {"audio, late packets in the order they came", {{opus, 0}, {empty, 1}, {opus, 3}, {opus, 2}, {opus, 4}},
         {0, 3, 2, 4}, {}, true},
        {"another payload type is not ours", {{opus, 0, 0}, {opus, 1}}, {1}, {}, true},
        {"an invalid payload is reported and skipped", {{invalid, 0}, {opus, 1}}, {1},
         {"varnel-live: opus decode failed (-4) (frame 960)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture stderr_capture;
        auto queue = std::make_shared<PlaybackQueue>();
        // The queue is shared, so whatever the tap enqueues can be drained here after the pipeline
        // stops.
        auto tap = std::make_shared<ReceiveTap>(queue);
        gst::Element pipeline = gst::make_element("pipeline");
        gst::Element src = gst::make_element("appsrc");
        // A fakesink in place of the jitter buffer. Its handoff count shows whether anything got
        // past the tap.
        gst::Element jitter_buffer_stand_in = gst::make_element("fakesink");
        gst::Caps caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "payload", G_TYPE_INT,
                                           111, "clock-rate", G_TYPE_INT, 48000, "encoding-name", G_TYPE_STRING,
                                           "OPUS", nullptr));
        g_object_set(src.get(), "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
        g_object_set(jitter_buffer_stand_in.get(), "sync", FALSE, "signal-handoffs", TRUE, nullptr);
        std::atomic<int> passed{0};
        g_signal_connect(jitter_buffer_stand_in.get(), "handoff",
                         G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                             ++*static_cast<std::atomic<int>*>(data);
                         }),
                         &passed);
        gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), jitter_buffer_stand_in.get(), nullptr);
        ASSERT_TRUE(gst_element_link(src.get(), jitter_buffer_stand_in.get()));
        gst::Pad tapped(gst_element_get_static_pad(jitter_buffer_stand_in.get(), "sink"));
        ReceiveTap::attach(tap, tapped.get());
        // The bus is taken before PLAYING so that the EOS message can be popped later.
        gst::GstHandle<GstBus> bus(gst_element_get_bus(pipeline.get()));
        ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

        // A lower bound for every arrival time stamped by the tap.
        const Instant before = PlayoutClock::now();
        for (const Sent& packet : c.packets) {
            EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src.get()), rtp_packet(packet.payload, packet.seq,
                                                                                  packet.payload_type)),
                      GST_FLOW_OK);
        }
        // End of stream reaches the sink once the tap has seen every packet before it.
        gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
        gst::Message eos(gst_bus_timed_pop_filtered(bus.get(), 10 * GST_SECOND, GST_MESSAGE_EOS));
        EXPECT_TRUE(eos);
        // The pipeline is stopped before the queue is drained, so the streaming thread no longer
        // adds packets.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);

        std::vector<std::uint16_t> queued;
        Instant previous = before;
        // Arrivals must be non-decreasing and lie between `before` and now. Every payload must be
        // the tone packet, because invalid and foreign packets are never queued.
        queue->drain([&](const RtpPacket& p) {
            queued.push_back(p.seq);
            EXPECT_EQ(p.timestamp, p.seq * 960u);
            EXPECT_EQ(p.ssrc, 77u);
            EXPECT_TRUE(std::ranges::equal(p.bytes(), opus));
            EXPECT_GE(p.arrival, previous);
            EXPECT_LE(p.arrival, PlayoutClock::now());
            previous = p.arrival;
        });
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(tap->received(), c.received);
        // The tap must swallow every buffer, padding and foreign payload types included.
        EXPECT_EQ(passed.load(), 0) << "the jitter buffer gets nothing";
        // Only the invalid-payload case may write to standard error, and only its single
        // decode-failure line.
        EXPECT_EQ(stderr_capture.lines(), c.stderr_lines);
    }
}

// ---- standard error ----

TEST(PeerStack, LibraryLoggingStaysOffStandardErrorUnlessItIsAnError) {
    init_peer_stack();
    StderrCapture stderr_capture;
    // The warning, the message and the debug line must all stay off standard error, and so must
    // GST_ERROR's debug-log output.
    g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "a warning that must not show");
    g_log("GStreamer", G_LOG_LEVEL_MESSAGE, "chatter");
    g_log("GStreamer", G_LOG_LEVEL_DEBUG, "debug chatter");
    GST_ERROR("a GStreamer debug-log error line");
    // A critical from the GStreamer domain is the one thing that comes through: prefixed, with its
    // newline folded into a space.
    g_log("GStreamer", G_LOG_LEVEL_CRITICAL, "gst_thing: assertion 'x' failed\nsecond line");
    EXPECT_THAT(stderr_capture.lines(),
                ElementsAre("varnel-live: GStreamer: gst_thing: assertion 'x' failed second line"));
}

}  // namespace
}  // namespace varnel::testing
