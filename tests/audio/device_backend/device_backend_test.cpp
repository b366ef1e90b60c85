// DeviceBackend's open/Guard protocol on the fake layer: build order, failure texts, what is
// destroyed when, the audio thread's life, and the stream error lines on stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "backend_harness.hpp"
#include "stderr_capture.hpp"

namespace varnel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> destroys(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) {
        if (c.rfind("destroy", 0) == 0) out.push_back(c);
    }
    return out;
}

std::vector<std::string> without_destroys(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) {
        if (c.rfind("destroy", 0) != 0) out.push_back(c);
    }
    return out;
}

TEST(DeviceBackendOpen, EachFailingStepGivesItsMessageAndLeavesNoStream) {
    using Calls = std::vector<std::string>;
    struct Case {
        std::function<void(FakeScript&)> script;
        std::string message;
        Calls calls;      // build and play calls, in order
        Calls destroyed;  // streams destroyed on the way out, in any order
    };
    const Case cases[] = {
        {[](FakeScript& s) { s.has_input_device = false; }, "no default input device (microphone)", {}, {}},
        {[](FakeScript& s) { s.has_output_device = false; }, "no default output device (speaker)", {}, {}},
        {[](FakeScript& s) { s.input_config = make_error("no such device"); }, "input config: no such device", {}, {}},
        {[](FakeScript& s) { s.output_config = make_error("no such device"); }, "output config: no such device", {}, {}},
        {[](FakeScript& s) { s.input_config = DeviceConfig{48000, 0, SampleFormat::I16}; },
         "input config: device reports no channels", {}, {}},
        {[](FakeScript& s) { s.output_config = DeviceConfig{44100, 0, SampleFormat::F32}; },
         "output config: device reports no channels", {}, {}},
        {[](FakeScript& s) { s.input_config = DeviceConfig{0, 1, SampleFormat::I16}; },
         "input config: device reports a sample rate of 0 Hz", {}, {}},
        {[](FakeScript& s) { s.input_config = DeviceConfig{48000, 2, SampleFormat::F64}; },
         "unsupported input sample format F64", {}, {}},
        {[](FakeScript& s) { s.output_config = DeviceConfig{48000, 2, SampleFormat::F64}; },
         "unsupported output sample format F64", {"build input"}, {"destroy input"}},
        {[](FakeScript& s) { s.output_config = DeviceConfig{48000, 2, SampleFormat::I32}; },
         "unsupported output sample format I32", {"build input"}, {"destroy input"}},
        {[](FakeScript& s) { s.build_input_error = "busy"; }, "open input: busy", {"build input"}, {}},
        {[](FakeScript& s) { s.build_output_error = "busy"; }, "open output: busy", {"build input", "build output"},
         {"destroy input"}},
        {[](FakeScript& s) { s.play_input_error = "stalled"; }, "start input: stalled",
         {"build input", "build output", "play input"}, {"destroy input", "destroy output"}},
        {[](FakeScript& s) { s.play_output_error = "stalled"; }, "start output: stalled",
         {"build input", "build output", "play input", "play output"}, {"destroy input", "destroy output"}},
        {[](FakeScript& s) { s.host_throws = true; }, "audio thread died", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeScript script;
        c.script(script);
        auto layer = std::make_shared<FakeLayer>(script);
        DeviceBackend backend(layer);

        auto handle = backend.open(Pipes::create());

        ASSERT_FALSE(handle.ok());
        EXPECT_EQ(handle.error(), c.message);
        const auto calls = layer->calls();
        EXPECT_THAT(without_destroys(calls), ElementsAreArray(c.calls));
        EXPECT_THAT(destroys(calls), UnorderedElementsAreArray(c.destroyed));
    }
}

TEST(DeviceBackendOpen, BuildsEachStreamInItsDevicesOwnConfiguration) {
    FakeScript script;
    script.input_config = DeviceConfig{44100, 2, SampleFormat::U16};
    script.output_config = DeviceConfig{96000, 6, SampleFormat::F32};
    auto opened = open_fake(script);

    EXPECT_THAT(opened.layer->calls(), ElementsAre("build input", "build output", "play input", "play output"));
    auto in = opened.layer->built_config(Direction::Input);
    auto out = opened.layer->built_config(Direction::Output);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->rate, 44100u);
    EXPECT_EQ(in->channels, 2u);
    EXPECT_EQ(out->rate, 96000u);
    EXPECT_EQ(out->channels, 6u);
    EXPECT_EQ(out->latency_frames, 96000u * SPEAKER_LATENCY_MS / 1000);
    EXPECT_EQ(opened.layer->built_format(Direction::Input), SampleFormat::U16);
    EXPECT_EQ(opened.layer->built_format(Direction::Output), SampleFormat::F32);
    // The microphone asks for 40 ms: 10 ms fragments from PulseAudio.
    EXPECT_EQ(in->latency_frames, 1764u);
}

// A sound server that accepts the connection and never answers: open gives up at its
// deadline. Once the layer does answer, the thread finds nobody waiting and closes the
// streams it got at once.
TEST(DeviceBackendOpen, ALayerThatNeverAnswersFailsAtTheDeadline) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    FakeScript script;
    script.before_host = [answered] { answered.wait(); };
    auto layer = std::make_shared<FakeLayer>(script);
    const int before = audio_threads();
    DeviceBackend backend(layer, std::chrono::milliseconds(300));

    const auto asked = std::chrono::steady_clock::now();
    auto handle = backend.open(Pipes::create());
    const auto waited = std::chrono::steady_clock::now() - asked;

    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error(), "devices did not start within 300 ms");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(audio_threads(), before + 1) << "the thread is left to end on its own";

    answer.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (audio_threads() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(audio_threads(), before);
    EXPECT_THAT(layer->calls(), ElementsAre("build input", "build output", "play input", "play output",
                                            "destroy input", "destroy output"));
    EXPECT_EQ(OPEN_DEADLINE, std::chrono::seconds(5));
}

TEST(DeviceBackendGuard, DestructionStopsBothStreamsAndTheAudioThread) {
    const int before = audio_threads();
    auto opened = open_fake(FakeScript{});
    EXPECT_EQ(audio_threads(), before + 1);
    ASSERT_TRUE(opened.layer->feed<std::int16_t>(std::vector<std::int16_t>(200, 1000)));
    const auto captured = ring_size(*opened.pipes.capture);
    EXPECT_EQ(captured, 100u);

    opened.handle.reset();

    // By the time the destructor returned, the input stream and then the output stream were
    // destroyed and the thread had ended.
    EXPECT_THAT(opened.layer->calls(), ElementsAre("build input", "build output", "play input", "play output",
                                                   "destroy input", "destroy output"));
    EXPECT_EQ(audio_threads(), before);
    ASSERT_TRUE(opened.pipes.playback->push(1, 960, 7, Instant{}, std::vector<std::uint8_t>{0xfc, 0xff, 0xfe}));
    EXPECT_FALSE(opened.layer->feed<std::int16_t>(std::vector<std::int16_t>(200, 1000)));
    std::vector<std::int16_t> buffer(480);
    EXPECT_FALSE(opened.layer->pull<std::int16_t>(buffer));
    EXPECT_EQ(ring_size(*opened.pipes.capture), captured);
    EXPECT_EQ(opened.pipes.playback->drain([](const RtpPacket&) {}), 1u) << "nobody took the packet";
}

TEST(DeviceBackendGuard, EachOpenRunsItsOwnThreadAndStreams) {
    auto layer = std::make_shared<FakeLayer>();
    DeviceBackend backend(layer);
    auto pipes = Pipes::create();
    for (int round = 0; round < 3; ++round) {
        auto handle = backend.open(pipes);
        ASSERT_TRUE(handle.ok()) << handle.error();
        // Fresh callback state: the resampler delay starts again at one zero sample.
        ASSERT_TRUE(layer->feed<std::int16_t>(std::vector<std::int16_t>{8192, 8192, 8192, 8192}));
        EXPECT_THAT(drain(*pipes.capture), ElementsAre(0, 8191));
    }
    EXPECT_THAT(destroys(layer->calls()), ::testing::SizeIs(6));
}

TEST(DeviceBackendErrors, AStreamErrorWritesExactlyOneLine) {
    struct Case {
        Direction direction;
        std::string line;
    };
    for (const auto& c : {Case{Direction::Input, "varnel-live: input stream error: device unplugged\n"},
                          Case{Direction::Output, "varnel-live: output stream error: device unplugged\n"}}) {
        auto opened = open_fake(FakeScript{});
        StderrCapture err;
        ASSERT_TRUE(opened.layer->raise_error(c.direction, "device unplugged"));
        err.restore();
        EXPECT_EQ(err.text(), c.line);
        // Nothing else happens: the streams keep running.
        EXPECT_TRUE(opened.layer->feed<std::int16_t>(std::vector<std::int16_t>(2, 0)));
        EXPECT_THAT(destroys(opened.layer->calls()), IsEmpty());
    }
}

}  // namespace
}  // namespace varnel::testing
