// The remote's reports on our audio: the fraction lost of the report blocks about our SSRC,
// read from compound RTCP packets as the remote's stacks send them, and the watch that reads
// them on the RTP sessions of a bin, those already there and those added later.
#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "peer/remote_loss.hpp"
#include "peer_events.hpp"

namespace varnel::testing {
namespace {

constexpr std::uint32_t OURS = 0x1234'5678;
constexpr std::uint32_t OTHER = 0x0bad'cafe;
constexpr std::uint32_t REMOTE = 0x0042'4242;

struct Block {
    std::uint32_t about;
    std::uint8_t fraction_lost;  // in 256ths
};
struct Report {
    GstRTCPType type;  // GST_RTCP_TYPE_SR or GST_RTCP_TYPE_RR
    std::vector<Block> blocks;
};

// A compound RTCP packet of the remote (its SSRC REMOTE) with these reports, then an SDES.
gst::GstHandle<GstBuffer> compound(const std::vector<Report>& reports) {
    gst::GstHandle<GstBuffer> buffer(gst_rtcp_buffer_new(1400));
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer.get(), GST_MAP_READWRITE, &rtcp);
    GstRTCPPacket packet;
    for (const Report& report : reports) {
        gst_rtcp_buffer_add_packet(&rtcp, report.type, &packet);
        if (report.type == GST_RTCP_TYPE_SR) {
            gst_rtcp_packet_sr_set_sender_info(&packet, REMOTE, 0, 0, 100, 10000);
        } else {
            gst_rtcp_packet_rr_set_ssrc(&packet, REMOTE);
        }
        for (const Block& block : report.blocks) {
            gst_rtcp_packet_add_rb(&packet, block.about, block.fraction_lost, 7, 1000, 30, 0, 0);
        }
    }
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet);
    gst_rtcp_packet_sdes_add_item(&packet, REMOTE);
    gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_CNAME, 4, reinterpret_cast<const guint8*>("peer"));
    gst_rtcp_buffer_unmap(&rtcp);
    return buffer;
}

class RemoteLoss : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(RemoteLoss, ReadsTheFractionLostOfTheBlocksAboutOurSsrc) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::optional<double> fraction;
    };
    const std::vector<Case> cases = {
        {"a receiver report about us (pion)", {{GST_RTCP_TYPE_RR, {{OURS, 13}}}}, 13 / 256.0},
        {"a sender report about us (Chromium, which sends too)", {{GST_RTCP_TYPE_SR, {{OURS, 0}}}}, 0.0},
        {"everything lost", {{GST_RTCP_TYPE_RR, {{OURS, 255}}}}, 255 / 256.0},
        {"a block about another stream", {{GST_RTCP_TYPE_RR, {{OTHER, 40}}}}, std::nullopt},
        {"ours among others", {{GST_RTCP_TYPE_SR, {{OTHER, 40}, {OURS, 26}}}}, 26 / 256.0},
        {"no block at all", {{GST_RTCP_TYPE_RR, {}}}, std::nullopt},
        {"two reports about us: the last", {{GST_RTCP_TYPE_SR, {{OURS, 5}}}, {GST_RTCP_TYPE_RR, {{OURS, 9}}}},
         9 / 256.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reported_loss(compound(c.reports).get(), OURS), c.fraction);
    }
    const std::uint8_t not_rtcp[] = {0x80, 0x6f, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};  // RTP
    gst::GstHandle<GstBuffer> rtp(gst_buffer_new_memdup(not_rtcp, sizeof not_rtcp));
    EXPECT_EQ(reported_loss(rtp.get(), OURS), std::nullopt);
    EXPECT_EQ(reported_loss(nullptr, OURS), std::nullopt);
}

// The RTCP the sessions of a bin receive: one session there before the watch, one added
// after it; each report about us becomes one PeerRemoteLoss, anything else none.
TEST_F(RemoteLoss, WatchesTheSessionsOfABinNowAndLater) {
    EventLog events;
    gst::Element bin = gst::make_element("bin");
    gst::Element before = gst::make_element("rtpsession");
    gst::Element after = gst::make_element("rtpsession");
    ASSERT_TRUE(bin && before && after);
    gst_bin_add(GST_BIN(bin.get()), before.get());
    watch_remote_loss(bin.get(), OURS, events.sender());
    gst::Element inner = gst::make_element("bin");
    gst_bin_add(GST_BIN(bin.get()), inner.get());
    gst_bin_add(GST_BIN(inner.get()), after.get());

    auto receive = [](GstElement* element, const std::vector<Report>& reports) {
        GObject* session = nullptr;
        g_object_get(element, "internal-session", &session, nullptr);
        gst::GstHandle<GObject> owned(session);
        ASSERT_TRUE(owned);
        g_signal_emit_by_name(owned.get(), "on-receiving-rtcp", compound(reports).get());
    };
    receive(before.get(), {{GST_RTCP_TYPE_RR, {{OURS, 64}}}});
    receive(after.get(), {{GST_RTCP_TYPE_SR, {{OTHER, 64}}}});
    receive(after.get(), {{GST_RTCP_TYPE_SR, {{OURS, 32}}}});
    EXPECT_THAT(events.loss_reports(), ::testing::ElementsAre(0.25, 0.125));
}

}  // namespace
}  // namespace varnel::testing
