// DeviceBackend on the fake sound server: the open protocol (order, failure texts, what is
// destroyed when), the bounded stop, and the devices coming back: streams reopened after a
// failure, a sound server that goes away and returns, a new default device, what is written on
// stderr and told the session meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "backend_harness.hpp"
#include "stderr_capture.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Calls = std::vector<std::string>;

Calls destroys(const Calls& calls) {
    Calls out;
    for (const auto& c : calls) {
        if (c.rfind("destroy", 0) == 0) out.push_back(c);
    }
    return out;
}

Calls without_destroys(const Calls& calls) {
    Calls out;
    for (const auto& c : calls) {
        if (c.rfind("destroy", 0) != 0) out.push_back(c);
    }
    return out;
}

Calls since(const Calls& calls, std::size_t from) { return Calls(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end()); }

// The lines about losing and getting back devices (the speaker-latency line left out).
std::vector<std::string> device_lines(const StderrCapture& err) {
    std::vector<std::string> out;
    for (const auto& line : err.lines()) {
        if (line.find("speaker latency") == std::string::npos) out.push_back(line);
    }
    return out;
}

std::vector<std::string> notices_within(Receiver<AudioNotice>& notices, std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        auto notice = notices.recv_until(deadline);
        if (!notice) break;
        out.push_back(notice->message);
    }
    return out;
}

bool both_running(const FakeSoundServer& server) {
    return server.running(Direction::Capture) && server.running(Direction::Playback);
}

TEST(DeviceBackendOpen, EachFailingStepGivesItsMessageAndLeavesNoStream) {
    struct Case {
        std::function<void(FakeScript&)> script;
        std::string message;
        Calls calls;      // connect, open and start calls, in order
        Calls destroyed;  // streams destroyed on the way out, in any order
    };
    const Calls in{"connect", "open input"};
    const Calls both{"connect", "open input", "open output"};
    const Case cases[] = {
        {[](FakeScript& s) { s.up = false; }, "no default input device (microphone)", {"connect"}, {}},
        {[](FakeScript& s) { s.has_input_device = false; }, "no default input device (microphone)", {"connect"}, {}},
        {[](FakeScript& s) { s.has_output_device = false; }, "no default output device (speaker)", in, {"destroy input"}},
        {[](FakeScript& s) { s.input_config = make_error("no such device"); }, "input config: no such device", {"connect"}, {}},
        {[](FakeScript& s) { s.output_config = make_error("no such device"); }, "output config: no such device", in,
         {"destroy input"}},
        {[](FakeScript& s) { s.input_config = DeviceConfig{48000, 0, SampleFormat::I16}; },
         "input config: device reports no channels", {"connect"}, {}},
        {[](FakeScript& s) { s.output_config = DeviceConfig{44100, 0, SampleFormat::F32}; },
         "output config: device reports no channels", in, {"destroy input"}},
        {[](FakeScript& s) { s.input_config = DeviceConfig{0, 1, SampleFormat::I16}; },
         "input config: device reports a sample rate of 0 Hz", {"connect"}, {}},
        {[](FakeScript& s) { s.input_config = DeviceConfig{48000, 2, SampleFormat::F64}; },
         "unsupported input sample format F64", {"connect"}, {}},
        {[](FakeScript& s) { s.output_config = DeviceConfig{48000, 2, SampleFormat::U16}; },
         "unsupported output sample format U16", in, {"destroy input"}},
        {[](FakeScript& s) { s.open_input_error = "busy"; }, "open input: busy", in, {}},
        {[](FakeScript& s) { s.open_output_error = "busy"; }, "open output: busy", both, {"destroy input"}},
        {[](FakeScript& s) { s.start_input_error = "stalled"; }, "start input: stalled",
         {"connect", "open input", "open output", "start input"}, {"destroy input", "destroy output"}},
        {[](FakeScript& s) { s.start_output_error = "stalled"; }, "start output: stalled",
         {"connect", "open input", "open output", "start input", "start output"}, {"destroy input", "destroy output"}},
        {[](FakeScript& s) { s.connect_throws = true; }, "audio thread died", {"connect"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeScript script;
        c.script(script);
        auto server = std::make_shared<FakeSoundServer>(script);
        DeviceBackend backend(server->connector());

        auto handle = backend.open(Pipes::create(), {});

        ASSERT_FALSE(handle.ok());
        EXPECT_EQ(handle.error(), c.message);
        const auto calls = server->calls();
        EXPECT_THAT(without_destroys(calls), ElementsAreArray(c.calls));
        EXPECT_THAT(destroys(calls), UnorderedElementsAreArray(c.destroyed));
    }
}

TEST(DeviceBackendOpen, OpensEachStreamInItsDevicesOwnConfiguration) {
    FakeScript script;
    script.input_config = DeviceConfig{44100, 2, SampleFormat::I16};
    script.output_config = DeviceConfig{96000, 6, SampleFormat::F32};
    auto opened = open_fake(script);

    EXPECT_THAT(opened.server->calls(), ElementsAre("connect", "open input", "open output", "start input", "start output"));
    auto in = opened.server->opened_config(Direction::Capture);
    auto out = opened.server->opened_config(Direction::Playback);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->rate, 44100u);
    EXPECT_EQ(in->channels, 2u);
    EXPECT_EQ(out->rate, 96000u);
    EXPECT_EQ(out->channels, 6u);
    EXPECT_EQ(out->latency_frames, 96000u * SPEAKER_LATENCY_MS / 1000);
    EXPECT_EQ(opened.server->opened_format(Direction::Capture), SampleFormat::I16);
    EXPECT_EQ(opened.server->opened_format(Direction::Playback), SampleFormat::F32);
    // The microphone asks for 80 ms: 20 ms fragments from PulseAudio.
    EXPECT_EQ(in->latency_frames, 3528u);
}

// A sound server that accepts the connection and never answers: open gives up at its
// deadline. Once the server does answer, the thread finds nobody waiting and closes the
// streams it got at once.
TEST(DeviceBackendOpen, AServerThatNeverAnswersFailsAtTheDeadline) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    FakeScript script;
    script.on_connect = [answered] { answered.wait(); };
    auto server = std::make_shared<FakeSoundServer>(script);
    const int before = audio_threads();
    DeviceBackend backend(server->connector(), DeviceTiming{300ms});

    const auto asked = std::chrono::steady_clock::now();
    auto handle = backend.open(Pipes::create(), {});
    const auto waited = std::chrono::steady_clock::now() - asked;

    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error(), "devices did not start within 300 ms");
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(audio_threads(), before + 1) << "the thread is left to end on its own";

    answer.set_value();
    EXPECT_TRUE(wait_for([&] { return audio_threads() == before; }));
    EXPECT_THAT(server->calls(), ElementsAre("connect", "open input", "open output", "start input", "start output",
                                             "destroy input", "destroy output"));
    EXPECT_EQ(OPEN_DEADLINE, 5s);
}

TEST(DeviceBackendStop, StopsTheInputThenTheOutputAndEndsTheThread) {
    const int before = audio_threads();
    auto opened = open_fake(FakeScript{});
    EXPECT_EQ(audio_threads(), before + 1);
    ASSERT_TRUE(opened.server->feed<std::int16_t>(std::vector<std::int16_t>(200, 1000)));
    const auto captured = ring_size(*opened.pipes.capture);
    EXPECT_EQ(captured, 100u);

    EXPECT_TRUE(opened.handle->stop(AUDIO_STOP_WAIT));

    // By the time stop returned, the input stream and then the output stream were destroyed
    // and the thread had ended.
    EXPECT_THAT(since(opened.server->calls(), 5), ElementsAre("destroy input", "destroy output"));
    EXPECT_EQ(audio_threads(), before);
    ASSERT_TRUE(opened.pipes.playback->push(1, 960, 7, Instant{}, std::vector<std::uint8_t>{0xfc, 0xff, 0xfe}));
    EXPECT_FALSE(opened.server->feed<std::int16_t>(std::vector<std::int16_t>(200, 1000)));
    std::vector<std::int16_t> buffer(480);
    EXPECT_FALSE(opened.server->pull<std::int16_t>(buffer));
    EXPECT_EQ(ring_size(*opened.pipes.capture), captured);
    EXPECT_EQ(opened.pipes.playback->drain([](const RtpPacket&) {}), 1u) << "nobody took the packet";
    opened.handle.reset();  // stopped already: nothing more happens
    EXPECT_EQ(opened.server->calls().size(), 7u);
}

// A sound server frozen mid-call holds the destruction of a stream (libpulse waits 30 s for
// its answer): stop gives up at its budget and leaves the thread to end on its own.
TEST(DeviceBackendStop, AStreamThatHangsIsLeftBehindAtTheBudget) {
    std::promise<void> thaw;
    std::shared_future<void> thawed = thaw.get_future().share();
    const int before = audio_threads();
    auto opened = open_fake(FakeScript{});
    opened.server->edit([thawed](FakeScript& s) { s.on_destroy = [thawed] { thawed.wait(); }; });

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(opened.handle->stop(200ms));
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 10s) << "it did not wait for the frozen server";
    opened.handle.reset();
    EXPECT_EQ(audio_threads(), before + 1);

    thaw.set_value();
    EXPECT_TRUE(wait_for([&] { return audio_threads() == before; }));
    EXPECT_THAT(destroys(opened.server->calls()), ElementsAre("destroy input", "destroy output"));
}

TEST(DeviceBackendStop, EachOpenRunsItsOwnThreadAndStreams) {
    auto server = std::make_shared<FakeSoundServer>();
    DeviceBackend backend(server->connector());
    auto pipes = Pipes::create();
    for (int round = 0; round < 3; ++round) {
        auto handle = backend.open(pipes, {});
        ASSERT_TRUE(handle.ok()) << handle.error();
        // Fresh callback state: the resampler delay starts again at one zero sample.
        ASSERT_TRUE(server->feed<std::int16_t>(std::vector<std::int16_t>{8192, 8192, 8192, 8192}));
        EXPECT_THAT(drain(*pipes.capture), ElementsAre(0, 8191));
    }
    EXPECT_THAT(destroys(server->calls()), ::testing::SizeIs(6));
}

// A stream that fails takes the other one down with it; both are reopened on the current
// defaults at once, on a new connection, and the audio flows again through the same pipes.
// One line says what was lost, one per device that it is back; the session is told nothing.
TEST(DeviceBackendReopen, AFailedStreamIsReopenedTogetherWithTheOther) {
    struct Case {
        Direction failing;
        std::string reason;
    };
    for (const auto& c : {Case{Direction::Capture, "the microphone's stream failed"},
                          Case{Direction::Playback, "the speaker's stream failed"}}) {
        SCOPED_TRACE(c.reason);
        auto opened = open_fake(FakeScript{});
        StderrCapture err;
        ASSERT_TRUE(opened.server->fail(c.failing));

        ASSERT_TRUE(wait_for([&] { return opened.server->count("connect") == 2 && both_running(*opened.server); }));
        EXPECT_THAT(since(opened.server->calls(), 5),
                    ElementsAre("destroy input", "destroy output", "connect", "open input", "start input",
                                "open output", "start output"));
        ASSERT_TRUE(opened.server->feed<std::int16_t>(std::vector<std::int16_t>(1920, 1000)));
        EXPECT_EQ(ring_size(*opened.pipes.capture), 960u);
        std::vector<std::int16_t> buffer(960);
        EXPECT_TRUE(opened.server->pull<std::int16_t>(buffer));

        ASSERT_TRUE(wait_for([&] { return device_lines(err).size() >= 3; }));
        opened.handle.reset();
        err.restore();
        const auto lines = device_lines(err);
        ASSERT_EQ(lines.size(), 3u) << err.text();
        EXPECT_EQ(lines[0], "varnel-live: audio devices lost (" + c.reason + "); reopening them on the default devices");
        EXPECT_THAT(std::vector(lines.begin() + 1, lines.end()),
                    UnorderedElementsAre(MatchesRegex("varnel-live: microphone back after [0-9]+\\.[0-9][0-9] s"),
                                         MatchesRegex("varnel-live: speaker back after [0-9]+\\.[0-9][0-9] s")));
        std::optional<AudioNotice> notice;
        EXPECT_NE(opened.notices.try_recv(notice), TryRecv::Value);
    }
}

// The sound server goes away and returns. Meanwhile nothing is opened on the fallback the
// connections reach; once both devices have been missing for the time allowed, each is told
// once; when the server is back both run again, and the speaker starts from the packets that
// arrive from then on, not from those queued while it was away.
TEST(DeviceBackendReopen, ASoundServerThatComesBackAfterALongOutage) {
    DeviceTiming timing;
    timing.reopen.unavailable_after = 300ms;
    timing.reopen.retry_longest = 50ms;
    auto server = std::make_shared<FakeSoundServer>();
    DeviceBackend backend(server->connector(), timing);
    auto [notice_tx, notice_rx] = make_channel<AudioNotice>();
    auto pipes = Pipes::create();
    auto handle = backend.open(pipes, std::move(notice_tx));
    ASSERT_TRUE(handle.ok()) << handle.error();
    StderrCapture err;

    server->go_down();
    EXPECT_THAT(notices_within(notice_rx, 2, 20s),
                UnorderedElementsAre("the microphone is unavailable; retrying", "the speaker is unavailable; retrying"));
    const std::size_t connects = server->count("connect");
    ASSERT_TRUE(wait_for([&] { return server->count("connect") >= connects + 3; })) << "it keeps trying";
    std::optional<AudioNotice> notice;
    EXPECT_NE(notice_rx.try_recv(notice), TryRecv::Value) << "told once per outage";
    EXPECT_EQ(server->count("open input"), 1u) << "nothing opened while the server is away";
    ASSERT_TRUE(pipes.playback->push(1, 960, 7, Instant{}, std::vector<std::uint8_t>{0xfc, 0xff, 0xfe}));

    server->edit([](FakeScript& s) { s.up = true; });
    ASSERT_TRUE(wait_for([&] { return both_running(*server); }));
    EXPECT_EQ(pipes.playback->drain([](const RtpPacket&) {}), 0u) << "the stale packet was dropped";
    ASSERT_TRUE(wait_for([&] { return device_lines(err).size() >= 3; }));
    // Both streams fail at once; the thread may have woken between the two.
    EXPECT_THAT(device_lines(err)[0], MatchesRegex("varnel-live: audio devices lost \\((both streams|the "
                                                   "microphone's stream) failed\\); reopening them on the default devices"));
    EXPECT_TRUE(handle.value()->stop(AUDIO_STOP_WAIT));
}

// Where the platform does not move streams to a new default device, the backend reopens them
// when devices change and the default is another one; otherwise a change leaves them alone.
TEST(DeviceBackendReopen, ANewDefaultDeviceReopensTheStreamsWhereTheyDoNotFollow) {
    struct Case {
        const char* name;
        bool follow;
        const char* new_input_id;
        bool reopened;
    };
    for (const auto& c : {Case{"stays put", false, "usb-headset", true}, Case{"same default", false, "mic", false},
                          Case{"platform moves them", true, "usb-headset", false}}) {
        SCOPED_TRACE(c.name);
        FakeScript script;
        script.streams_follow_default = c.follow;
        auto opened = open_fake(script);
        StderrCapture err;
        opened.server->edit([&](FakeScript& s) { s.input_id = c.new_input_id; });
        opened.server->devices_changed();
        if (c.reopened) {
            ASSERT_TRUE(wait_for([&] { return opened.server->count("connect") == 2 && both_running(*opened.server); }));
            ASSERT_TRUE(wait_for([&] { return !device_lines(err).empty(); }));
            EXPECT_EQ(device_lines(err)[0],
                      "varnel-live: audio devices lost (the default device changed); reopening them on the default devices");
        } else {
            // Something the audio thread certainly notices next: the only reopen is for it.
            ASSERT_TRUE(opened.server->fail(Direction::Playback));
            ASSERT_TRUE(wait_for([&] { return opened.server->count("connect") == 2 && both_running(*opened.server); }));
            ASSERT_TRUE(wait_for([&] { return !device_lines(err).empty(); }));
            EXPECT_THAT(device_lines(err)[0], ::testing::HasSubstr("(the speaker's stream failed)"));
        }
        opened.handle.reset();
        EXPECT_EQ(opened.server->count("connect"), 2u);
    }
}

// While a device is missing, devices coming or going make the next attempt at once, however
// long the wait after the failed ones.
TEST(DeviceBackendReopen, ADeviceThatArrivesIsTriedAtOnce) {
    DeviceTiming timing;
    timing.reopen.retry_first = std::chrono::hours(1);
    auto server = std::make_shared<FakeSoundServer>();
    DeviceBackend backend(server->connector(), timing);
    auto handle = backend.open(Pipes::create(), {});
    ASSERT_TRUE(handle.ok()) << handle.error();

    server->edit([](FakeScript& s) { s.has_output_device = false; });
    ASSERT_TRUE(server->fail(Direction::Playback));
    ASSERT_TRUE(wait_for([&] { return server->running(Direction::Capture); })) << "the microphone runs without it";
    server->edit([](FakeScript& s) { s.has_output_device = true; });
    server->devices_changed();
    EXPECT_TRUE(wait_for([&] { return server->running(Direction::Playback); }));
    EXPECT_EQ(server->count("connect"), 2u) << "the speaker was opened on the microphone's connection";
}

// An attempt that leaves nothing running drops its connection: the sound server may restart
// meanwhile, and a connection to the old one never comes back.
TEST(DeviceBackendReopen, AConnectionWithNothingRunningOnItIsMadeAnew) {
    DeviceTiming timing;
    timing.reopen.retry_longest = 50ms;
    auto server = std::make_shared<FakeSoundServer>();
    DeviceBackend backend(server->connector(), timing);
    auto handle = backend.open(Pipes::create(), {});
    ASSERT_TRUE(handle.ok()) << handle.error();

    server->edit([](FakeScript& s) { s.has_input_device = s.has_output_device = false; });
    ASSERT_TRUE(server->fail(Direction::Capture));
    ASSERT_TRUE(wait_for([&] { return server->count("connect") >= 3; })) << "attempts on a server without devices";
    server->go_down();
    server->edit([](FakeScript& s) { s.up = s.has_input_device = s.has_output_device = true; });
    EXPECT_TRUE(wait_for([&] { return both_running(*server); }));
}

// The new microphone's audio starts a frame of its own: what the old stream left of an
// unfinished frame is completed with silence.
TEST(DeviceBackendReopen, AReopenedMicrophoneStartsAFrameOfItsOwn) {
    FakeScript script;
    script.input_config = DeviceConfig{48000, 1, SampleFormat::I16};
    auto opened = open_fake(script);
    ASSERT_TRUE(opened.server->feed<std::int16_t>(std::vector<std::int16_t>(100, 1000)));
    ASSERT_TRUE(opened.server->fail(Direction::Capture));
    ASSERT_TRUE(wait_for([&] { return both_running(*opened.server); }));
    ASSERT_TRUE(opened.server->feed<std::int16_t>(std::vector<std::int16_t>(10, 2000)));

    const auto ring = drain(*opened.pipes.capture);
    ASSERT_EQ(ring.size(), 960u + 10u);
    EXPECT_EQ(ring[99], 999);
    EXPECT_TRUE(std::all_of(ring.begin() + 100, ring.begin() + 960, [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(ring[961], 1999) << "after the new resampler's one sample of delay";
}

}  // namespace
}  // namespace varnel::testing
