// DeviceBackend on cubeb against a private PulseAudio server that each test starts and stops
// itself: a 440 Hz sine microphone at 44.1 kHz stereo 16-bit and a 44.1 kHz stereo float
// speaker whose monitor the test records with parec. The server dies, restarts, freezes and
// gets new default devices under running streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "audio/device_backend/cubeb_port.hpp"
#include "backend_harness.hpp"
#include "opus_packets.hpp"
#include "pulse_server.hpp"
#include "timed_recorder.hpp"
#include "stderr_capture.hpp"
#include "subprocess.hpp"
#include "tone_analysis.hpp"

namespace varnel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> SERVER_OPTIONS = {
    "--tone-hz", "440", "--mic-rate", "44100", "--mic-channels", "2", "--mic-format", "s16le",
    "--speaker-rate", "44100", "--speaker-channels", "2", "--speaker-format", "float32le"};

// 20 ms packets of a 1 kHz sine at half scale, pushed in real time as from the network, for
// `packets` packets.
void send_tone(PlaybackQueue& queue, int packets, OpusPackets& tone) {
    auto next = Clock::now();
    for (int k = 0; k < packets; ++k) {
        std::this_thread::sleep_until(next);  // the sender's pace, not a synchronisation
        const RtpPacket p = tone.next(PlayoutClock::now());
        queue.push(p.seq, p.timestamp, p.ssrc, p.arrival, p.bytes());
        next += 20ms;
    }
}

// The ring's audio from now on, once `samples` have arrived.
std::vector<std::int16_t> capture_next(CaptureRing& ring, std::size_t samples) {
    ring.discard(ring.available());
    std::vector<std::int16_t> out;
    if (!wait_for([&] { return ring.available() >= samples; }, 20s)) return out;
    out.resize(samples);
    (void)ring.pop(out);
    return out;
}

class PulseBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio is not installed";
        server_.emplace(SERVER_OPTIONS);
        ASSERT_TRUE(server_->started()) << server_->error();
        // Every client in this process, cubeb included, talks to this server.
        server_->set_environment();
    }

    std::optional<PulseServer> server_;
};

TEST_F(PulseBackend, CubebReportsEachDefaultDevicesOwnConfiguration) {
    auto port = connect_cubeb();
    EXPECT_EQ(port->server(), "pulse");
    EXPECT_TRUE(port->streams_follow_default());
    auto mic = port->default_device(Direction::Capture);
    auto speaker = port->default_device(Direction::Playback);
    ASSERT_TRUE(mic && speaker);
    EXPECT_EQ(mic->id, "mic");
    EXPECT_EQ(speaker->id, "speaker");
    const auto& mic_config = mic->config;
    const auto& speaker_config = speaker->config;
    ASSERT_TRUE(mic_config.ok()) << mic_config.error();
    ASSERT_TRUE(speaker_config.ok()) << speaker_config.error();
    EXPECT_EQ(mic_config->rate, 44100u);
    EXPECT_EQ(mic_config->channels, 2u);
    EXPECT_EQ(mic_config->format, SampleFormat::I16);
    EXPECT_EQ(speaker_config->rate, 44100u);
    EXPECT_EQ(speaker_config->channels, 2u);
    EXPECT_EQ(speaker_config->format, SampleFormat::F32);
}

TEST_F(PulseBackend, MicrophoneArrivesAs48kHzMonoUntilStopped) {
    auto pipes = Pipes::create();
    DeviceBackend backend;
    auto handle = backend.open(pipes, {});
    ASSERT_TRUE(handle.ok()) << handle.error();

    // 300 ms of audio, after 50 ms of start-up that may hold the server's first silence.
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) >= 2400 + 14400; }));
    const auto captured = drain(*pipes.capture);
    const auto stats = analyse_tone(std::span<const std::int16_t>(captured).subspan(2400));
    EXPECT_GE(stats.loud_windows, 25u);
    EXPECT_NEAR(stats.frequency, 440.0, 4.0);
    EXPECT_NEAR(stats.level, 0.5 / std::numbers::sqrt2, 0.02);

    EXPECT_TRUE(handle.value()->stop(AUDIO_STOP_WAIT));
    const auto after_stop = ring_size(*pipes.capture);
    // Observation window for the absence of audio, not a synchronisation: the streams are
    // already destroyed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ring_size(*pipes.capture), after_stop);
}

TEST_F(PulseBackend, PlaybackComesOutOfTheSpeaker) {
    // 1 s of a 1 kHz sine at half scale, arriving as 20 ms packets in real time once the
    // devices are open, as from the network.
    auto pipes = Pipes::create();
    StderrCapture err;
    const std::string recording = (server_->dir() / "speaker.raw").string();
    const pid_t parec = spawn({"parec", "-d", server_->env("PULSE_SPEAKER_MONITOR"), "--rate=48000", "--channels=1",
                               "--format=s16le", "--latency-msec=10", "--raw"},
                              recording);
    ASSERT_GT(parec, 0);
    DeviceBackend backend;
    auto handle = backend.open(pipes, {});
    ASSERT_TRUE(handle.ok()) << handle.error();
    OpusPackets packets(sine(1000.0, 0.5));
    auto next = Clock::now();
    for (int k = 0; k < 50; ++k) {
        std::this_thread::sleep_until(next);  // the sender's pace, not a synchronisation
        const RtpPacket p = packets.next(PlayoutClock::now());
        ASSERT_TRUE(pipes.playback->push(p.seq, p.timestamp, p.ssrc, p.arrival, p.bytes()));
        next += 20ms;
    }
    // The packets have been taken; then give the speaker time to play them out.
    const bool drained = wait_for([&] { return pipes.playout_report->totals().decoded >= 48000; });
    const auto bytes_at_drain = [&] {
        std::error_code ec;
        return std::filesystem::file_size(recording, ec);
    };
    const auto target = bytes_at_drain() + 2 * 48000 / 2;  // + 500 ms of recording
    const bool recorded = wait_for([&] { return bytes_at_drain() >= target; });
    stop_child(parec);
    handle.value().reset();
    err.restore();
    ASSERT_TRUE(drained);
    ASSERT_TRUE(recorded);
    // One line says what the speaker's buffering came to.
    const std::string text = err.text();
    const std::string prefix = "varnel-live: speaker latency: asked for " + std::to_string(SPEAKER_LATENCY_MS) +
                               " ms, the sound server holds ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const int held_ms = std::stoi(text.substr(prefix.size()));
    EXPECT_GT(held_ms, 0);
    EXPECT_LT(held_ms, 4 * static_cast<int>(SPEAKER_LATENCY_MS));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

    std::ifstream in(recording, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);

    // The second of tone, played once: about 100 loud windows (a starved stream on a loaded
    // machine may lose or split a few; the playout buffer may shorten it a little to keep its
    // delay).
    const auto stats = analyse_tone(heard);
    EXPECT_GE(stats.loud_windows, 85u);
    EXPECT_LE(stats.loud_windows, 115u);
    EXPECT_NEAR(stats.frequency, 1000.0, 5.0);
    EXPECT_NEAR(stats.level, 0.5 / std::numbers::sqrt2, 0.02);
}

// The sound server dies mid-call and a new one starts at the same socket a second later: the
// streams are reopened on it, the microphone fills the ring again and the speaker plays again.
// One line says the devices were lost, one per device that it is back; nothing is told the
// session (the outage is shorter than 5 s).
TEST_F(PulseBackend, ARestartedSoundServerGetsBothStreamsBack) {
    auto pipes = Pipes::create();
    DeviceBackend backend;
    auto [notice_tx, notice_rx] = make_channel<AudioNotice>();
    StderrCapture err;
    auto handle = backend.open(pipes, std::move(notice_tx));
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) > 0; }));

    server_->kill_now();
    ASSERT_TRUE(wait_for([&] { return err.text().find("audio devices lost") != std::string::npos; })) << err.text();
    std::this_thread::sleep_for(1s);  // the outage: the time the server is away, not a synchronisation
    ASSERT_TRUE(server_->start()) << server_->error();
    const auto restarted = Clock::now();
    ASSERT_TRUE(wait_for([&] { return err.text().find("microphone back") != std::string::npos; })) << err.text();
    const auto back = Clock::now();
    pipes.capture->discard(pipes.capture->available());
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) > 0; }));
    const auto audio = Clock::now();
    std::printf("[ figure   ] restarted server to the microphone stream back: %lld ms, to its first audio: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back - restarted).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(audio - restarted).count()));

    const auto mic = capture_next(*pipes.capture, 14400);  // 300 ms
    const auto mic_stats = analyse_tone(mic);
    EXPECT_GE(mic_stats.loud_windows, 25u);
    EXPECT_NEAR(mic_stats.frequency, 440.0, 4.0);
    TimedRecorder speaker("speaker.monitor", server_->env());
    ASSERT_TRUE(speaker.started());
    OpusPackets tone(sine(1000.0, 0.5));
    send_tone(*pipes.playback, 50, tone);
    ASSERT_TRUE(speaker.wait_for_samples(72000, 60s));  // 1.5 s recorded
    speaker.stop();
    const auto played = analyse_tone(speaker.samples());
    EXPECT_GE(played.loud_windows, 60u);
    EXPECT_NEAR(played.frequency, 1000.0, 5.0);

    EXPECT_TRUE(handle.value()->stop(AUDIO_STOP_WAIT));
    err.restore();
    std::vector<std::string> device_lines;
    for (const auto& line : err.lines()) {
        if (line.find("speaker latency") == std::string::npos) device_lines.push_back(line);
    }
    ASSERT_EQ(device_lines.size(), 3u) << err.text();
    EXPECT_THAT(device_lines[0], ::testing::MatchesRegex("varnel-live: audio devices lost \\(.*\\); reopening them on the "
                                                         "default devices"));
    EXPECT_THAT(std::vector(device_lines.begin() + 1, device_lines.end()),
                ::testing::UnorderedElementsAre(::testing::StartsWith("varnel-live: microphone back after "),
                                                ::testing::StartsWith("varnel-live: speaker back after ")));
    std::optional<AudioNotice> notice;
    EXPECT_NE(notice_rx.try_recv(notice), TryRecv::Value);
}

// New default devices (a headset plugged in): PulseAudio moves streams opened on "the default
// device" to them, nothing needs reopening, and both directions go on there.
TEST_F(PulseBackend, TheStreamsFollowANewDefaultDevice) {
    auto pipes = Pipes::create();
    DeviceBackend backend;
    StderrCapture err;
    auto handle = backend.open(pipes, {});
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) > 0; }));

    ASSERT_TRUE(server_->add_default_devices("headset", 880)) << server_->error();
    // A new null sink may take its 2 s block to start: wait for its tone, however long.
    ASSERT_TRUE(wait_for([&] {
        const auto stats = analyse_tone(capture_next(*pipes.capture, 4800));
        return stats.loud_windows >= 5 && std::abs(stats.frequency - 880.0) < 5.0;
    }, 30s)) << "the microphone did not move to the new default";
    TimedRecorder speaker("headset_speaker.monitor", server_->env());
    ASSERT_TRUE(speaker.started());
    OpusPackets tone(sine(1000.0, 0.5));
    send_tone(*pipes.playback, 100, tone);
    ASSERT_TRUE(speaker.wait_for_samples(96000, 60s));
    speaker.stop();
    EXPECT_GE(analyse_tone(speaker.samples()).loud_windows, 50u) << "the speaker did not move to the new default";

    EXPECT_TRUE(handle.value()->stop(AUDIO_STOP_WAIT));
    err.restore();
    EXPECT_EQ(err.text().find("lost"), std::string::npos) << err.text();
}

// A sound server frozen mid-call (SIGSTOP) would hold the destruction of the streams for
// libpulse's 30 s: stop gives up at its budget, and the thread ends once the server runs again.
TEST_F(PulseBackend, AFrozenServerDoesNotHoldStopBeyondItsBudget) {
    const int threads_before = audio_threads();
    auto pipes = Pipes::create();
    auto backend = std::make_unique<DeviceBackend>();
    auto handle = backend->open(pipes, {});
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) > 0; }));

    kill(server_->pid(), SIGSTOP);
    const auto asked = Clock::now();
    const bool stopped = handle.value()->stop(AUDIO_STOP_WAIT);
    const auto took = Clock::now() - asked;
    // The thread left behind finishes with nothing of ours: the handle, the backend and our
    // side of the pipes are gone before the server answers again.
    handle.value().reset();
    backend.reset();
    pipes = Pipes{};
    kill(server_->pid(), SIGCONT);

    EXPECT_FALSE(stopped);
    EXPECT_GE(took, AUDIO_STOP_WAIT);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(wait_for([&] { return audio_threads() == threads_before; }, 60s));
}

// On PulseAudio the microphone's 80 ms latency means 20 ms fragments: fifty callbacks a
// second, each holding one frame's worth of audio.
TEST_F(PulseBackend, TheMicrophoneArrivesInTwentyMillisecondFragments) {
    auto port = connect_cubeb();
    auto mic = port->default_device(Direction::Capture);
    ASSERT_TRUE(mic);
    const auto& config = mic->config;
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->format, SampleFormat::I16);

    std::mutex mutex;
    std::vector<std::size_t> blocks;
    blocks.reserve(10000);
    const std::uint32_t latency = config->rate * static_cast<std::uint32_t>(CAPTURE_LATENCY.count()) / 1000;
    auto stream = port->open_input(
        StreamConfig{config->rate, config->channels, latency},
        InputData<std::int16_t>([&](std::span<const std::int16_t> block) {
            std::lock_guard lock(mutex);
            if (blocks.size() < blocks.capacity()) blocks.push_back(block.size() / config->channels);
        }),
        [] {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream.value()->start().ok());
    // Past the start (the first blocks may be short or long), then a second of fragments.
    ASSERT_TRUE(wait_for([&] { std::lock_guard lock(mutex); return blocks.size() >= 20; }));
    std::size_t from = 0;
    {
        std::lock_guard lock(mutex);
        from = blocks.size();
    }
    ASSERT_TRUE(wait_for([&] { std::lock_guard lock(mutex); return blocks.size() >= from + 50; }));
    stream.value().reset();

    std::vector<std::size_t> sizes(blocks.begin() + static_cast<std::ptrdiff_t>(from), blocks.end());
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
    const double twenty_ms = config->rate / 50.0;
    EXPECT_NEAR(static_cast<double>(sizes[sizes.size() / 2]), twenty_ms, 0.2 * twenty_ms) << "the median block, in frames";
}

// A server that accepts the connection and never answers (here: stopped) must not hold the
// session: open gives up after five seconds. Once the server runs again, the audio thread
// finds nobody waiting, releases what it got and ends.
TEST_F(PulseBackend, AServerThatNeverAnswersFailsTheOpenAfterFiveSeconds) {
    const int threads_before = audio_threads();
    kill(server_->pid(), SIGSTOP);
    DeviceBackend backend;
    const auto asked = Clock::now();
    auto handle = backend.open(Pipes::create(), {});
    const auto took = Clock::now() - asked;
    kill(server_->pid(), SIGCONT);

    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error(), "devices did not start within 5 s");
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 15s);
    EXPECT_TRUE(wait_for([&] { return audio_threads() == threads_before; }, 60s));
}

// Without a reachable server cubeb falls back to a backend that cannot enumerate devices.
TEST(PulseBackendMissing, NoServerMeansNoMicrophoneQuicklyAndQuietly) {
    char tmpl[] = "/tmp/varnel-nopulse-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/client.conf") << "autospawn = no\n";
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
    setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);

    DeviceBackend backend;
    StderrCapture err;
    const auto start = Clock::now();
    auto handle = backend.open(Pipes::create(), {});
    const auto took = Clock::now() - start;
    err.restore();
    std::filesystem::remove_all(dir);

    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error(), "no default input device (microphone)");
    EXPECT_LT(took, 3s);
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace varnel::testing
