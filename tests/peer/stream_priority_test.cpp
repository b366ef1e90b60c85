// Which GStreamer streaming threads run real-time: the tasks that carry audio while they run,
// and no pooled thread once its task has left.
#include "peer/stream_priority.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "peer/gst_handle.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class StreamPriority : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(StreamPriority, TheReceivePathCarriesAudioAndNeitherTheDataChannelNorDtlsNorTheJitterBuffer) {
    const struct {
        const char* factory;
        bool inside_webrtcbin;
        bool carries_audio;
    } cases[] = {
        {"nicesrc", true, true},           // the ICE receive thread: every packet that comes in
        {"queue", true, true},             // the receive bin's queue after it: the remote's audio
        {"rtpjitterbuffer", true, false},  // idle: the receive tap takes every packet before it
        {"dtlsenc", true, false},          // DTLS's own records; SRTP leaves on the sender's thread
        {"appsrc", false, true},           // a source of a pipeline of our own
        {"sctpenc", true, false},          // the data channel's association
        {"sctpdec", true, false},
        {"appsrc", true, false},           // webrtcbin's source of each data channel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.factory) + (c.inside_webrtcbin ? " in webrtcbin" : " in a pipeline"));
        gst::Element element = gst::make_element(c.factory);
        ASSERT_TRUE(element);
        gst::Element bin = gst::make_element(c.inside_webrtcbin ? "webrtcbin" : "pipeline");
        ASSERT_TRUE(bin);
        ASSERT_TRUE(gst_bin_add(GST_BIN(bin.get()), GST_ELEMENT(gst_object_ref(element.get()))));
        EXPECT_EQ(task_carries_audio(element.get()), c.carries_audio);
    }
    EXPECT_FALSE(task_carries_audio(nullptr));
}

int policy_of(const std::string& tid) {
    return sched_getscheduler(std::stoi(tid)) & ~SCHED_RESET_ON_FORK;
}

std::string name_of(const std::filesystem::path& task) {
    std::string name;
    std::getline(std::ifstream(task / "comm"), name);
    return name;
}

// A live source and a queue, each on a pooled thread: both run round-robin while the pipeline
// plays, and once it stops no thread of the process does.
TEST_F(StreamPriority, StreamingThreadsRunRealTimeOnlyWhileTheirTaskRuns) {
    bool permitted = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 3;
        permitted = sched_setscheduler(0, SCHED_RR, &param) == 0;
    }).join();
    if (!permitted) GTEST_SKIP() << "this process may not use real-time scheduling (not root)";

    gst::Element pipeline(gst_parse_launch("audiotestsrc is-live=true ! queue ! fakesink sync=true", nullptr));
    ASSERT_TRUE(pipeline);
    gst::GstHandle<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* message, gpointer) {
            apply_stream_priority(message);
            return GST_BUS_PASS;
        },
        nullptr, nullptr);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // GStreamer names each task's thread after its pad: "audiotestsrc0:s" and "queue0:src".
    const auto raised = [] {
        int found = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const std::string name = name_of(task.path());
            if ((name.rfind("audiotestsrc", 0) == 0 || name.rfind("queue", 0) == 0) &&
                policy_of(task.path().filename()) == SCHED_RR) {
                ++found;
            }
        }
        return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (raised() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(raised(), 2);

    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        EXPECT_EQ(policy_of(task.path().filename()), SCHED_OTHER) << name_of(task.path());
    }
}

}  // namespace
}  // namespace varnel
