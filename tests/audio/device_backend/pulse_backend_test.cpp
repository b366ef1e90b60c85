// DeviceBackend on cubeb against a private PulseAudio server that each test starts and stops
// itself: a 440 Hz sine microphone at 44.1 kHz stereo 16-bit and a 44.1 kHz stereo float
// speaker whose monitor the test records with parec.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "audio/device_backend/cubeb_layer.hpp"
#include "backend_harness.hpp"
#include "opus_packets.hpp"
#include "pulse_server.hpp"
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

// Polls cond every few milliseconds until it holds or the (generous) deadline passes.
template <class Cond>
bool wait_for(Cond cond, std::chrono::milliseconds deadline = 15s) {
    const auto end = Clock::now() + deadline;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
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
    CubebLayer layer;
    auto host = layer.default_host();
    auto mic = host->default_input_device();
    auto speaker = host->default_output_device();
    ASSERT_TRUE(mic && speaker);
    auto mic_config = mic->default_config();
    auto speaker_config = speaker->default_config();
    ASSERT_TRUE(mic_config.ok()) << mic_config.error();
    ASSERT_TRUE(speaker_config.ok()) << speaker_config.error();
    EXPECT_EQ(mic_config->rate, 44100u);
    EXPECT_EQ(mic_config->channels, 2u);
    EXPECT_EQ(mic_config->format, SampleFormat::I16);
    EXPECT_EQ(speaker_config->rate, 44100u);
    EXPECT_EQ(speaker_config->channels, 2u);
    EXPECT_EQ(speaker_config->format, SampleFormat::F32);
}

TEST_F(PulseBackend, MicrophoneArrivesAs48kHzMonoUntilTheHandleGoes) {
    auto pipes = Pipes::create();
    DeviceBackend backend;
    auto handle = backend.open(pipes);
    ASSERT_TRUE(handle.ok()) << handle.error();

    // 300 ms of audio, after 50 ms of start-up that may hold the server's first silence.
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) >= 2400 + 14400; }));
    const auto captured = drain(*pipes.capture);
    const auto stats = analyse_tone(std::span<const std::int16_t>(captured).subspan(2400));
    EXPECT_GE(stats.loud_windows, 25u);
    EXPECT_NEAR(stats.frequency, 440.0, 4.0);
    EXPECT_NEAR(stats.level, 0.5 / std::numbers::sqrt2, 0.02);

    handle.value().reset();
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
    auto handle = backend.open(pipes);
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
    const bool drained = wait_for([&] { return pipes.playback->totals().decoded >= 48000; });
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

TEST_F(PulseBackend, AServerThatDiesIsReportedOnStderrAndTheGuardStillReturns) {
    auto pipes = Pipes::create();
    DeviceBackend backend;
    StderrCapture err;
    auto handle = backend.open(pipes);
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) > 0; }));
    const std::string latency_line = "varnel-live: speaker latency: ";
    ASSERT_TRUE(wait_for([&] { return err.text().find(latency_line) != std::string::npos; }));

    server_->kill_now();
    const std::string input_line = "varnel-live: input stream error: ";
    const std::string output_line = "varnel-live: output stream error: ";
    const bool reported = wait_for([&] {
        const auto text = err.text();
        return text.find(input_line) != std::string::npos && text.find(output_line) != std::string::npos;
    });
    handle.value().reset();
    err.restore();

    EXPECT_TRUE(reported) << err.text();
    // Nothing else: one line per stream, each of our own form, after the one from the start.
    std::istringstream lines(err.text());
    int inputs = 0, outputs = 0, latencies = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(input_line, 0) == 0) {
            ++inputs;
        } else if (line.rfind(output_line, 0) == 0) {
            ++outputs;
        } else if (line.rfind(latency_line, 0) == 0) {
            ++latencies;
        } else {
            ADD_FAILURE() << "unexpected stderr line: " << line;
        }
    }
    EXPECT_EQ(inputs, 1);
    EXPECT_EQ(outputs, 1);
    EXPECT_EQ(latencies, 1);
}

// On PulseAudio the microphone's 40 ms latency means 10 ms fragments: about a hundred
// callbacks a second, each holding about 10 ms of audio (the minimum latency gives 6 ms ones).
TEST_F(PulseBackend, TheMicrophoneArrivesInTenMillisecondFragments) {
    CubebLayer layer;
    auto host = layer.default_host();
    auto mic = host->default_input_device();
    ASSERT_TRUE(mic);
    auto config = mic->default_config();
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->format, SampleFormat::I16);

    std::mutex mutex;
    std::vector<std::size_t> blocks;
    blocks.reserve(10000);
    const std::uint32_t latency = config->rate * static_cast<std::uint32_t>(CAPTURE_LATENCY.count()) / 1000;
    auto stream = mic->build_input_stream(
        StreamConfig{config->rate, config->channels, latency},
        InputData<std::int16_t>([&](std::span<const std::int16_t> block) {
            std::lock_guard lock(mutex);
            if (blocks.size() < blocks.capacity()) blocks.push_back(block.size() / config->channels);
        }),
        [](std::string_view) {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream.value()->play().ok());
    // Past the start (the first blocks may be short or long), then a second of fragments.
    ASSERT_TRUE(wait_for([&] { std::lock_guard lock(mutex); return blocks.size() >= 20; }));
    std::size_t from = 0;
    {
        std::lock_guard lock(mutex);
        from = blocks.size();
    }
    ASSERT_TRUE(wait_for([&] { std::lock_guard lock(mutex); return blocks.size() >= from + 100; }));
    stream.value().reset();

    std::vector<std::size_t> sizes(blocks.begin() + static_cast<std::ptrdiff_t>(from), blocks.end());
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
    const double ten_ms = config->rate / 100.0;
    EXPECT_NEAR(static_cast<double>(sizes[sizes.size() / 2]), ten_ms, 0.2 * ten_ms) << "the median block, in frames";
}

// A server that accepts the connection and never answers (here: stopped) must not hold the
// session: open gives up after five seconds. Once the server runs again, the audio thread
// finds nobody waiting, releases what it got and ends.
TEST_F(PulseBackend, AServerThatNeverAnswersFailsTheOpenAfterFiveSeconds) {
    const int threads_before = audio_threads();
    kill(server_->pid(), SIGSTOP);
    DeviceBackend backend;
    const auto asked = Clock::now();
    auto handle = backend.open(Pipes::create());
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
    auto handle = backend.open(Pipes::create());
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
