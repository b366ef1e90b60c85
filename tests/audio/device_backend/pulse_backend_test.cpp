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
#include <numbers>
#include <sstream>
#include <thread>

#include "audio/device_backend/cubeb_layer.hpp"
#include "backend_harness.hpp"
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
    // 1 s of a 1 kHz sine at half scale waits in the playback ring before the devices open.
    auto pipes = Pipes::create();
    std::vector<std::int16_t> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<std::int16_t>(16384.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
    }
    pipes.playback->run_locked([&](SampleRing& r) { r.push_drop_oldest(tone); });

    const std::string recording = (server_->dir() / "speaker.raw").string();
    const pid_t parec = spawn({"parec", "-d", server_->env("PULSE_SPEAKER_MONITOR"), "--rate=48000", "--channels=1",
                               "--format=s16le", "--latency-msec=10", "--raw"},
                              recording);
    ASSERT_GT(parec, 0);
    DeviceBackend backend;
    auto handle = backend.open(pipes);
    ASSERT_TRUE(handle.ok()) << handle.error();
    // The tone has left the ring; then give the speaker time to play it out.
    const bool drained = wait_for([&] { return ring_size(*pipes.playback) == 0; });
    const auto bytes_at_drain = [&] {
        std::error_code ec;
        return std::filesystem::file_size(recording, ec);
    };
    const auto target = bytes_at_drain() + 2 * 48000 / 2;  // + 500 ms of recording
    const bool recorded = wait_for([&] { return bytes_at_drain() >= target; });
    stop_child(parec);
    handle.value().reset();
    ASSERT_TRUE(drained);
    ASSERT_TRUE(recorded);

    std::ifstream in(recording, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);

    // The second of tone, played once: about 100 loud windows (a starved stream on a loaded
    // machine may lose or split a few).
    const auto stats = analyse_tone(heard);
    EXPECT_GE(stats.loud_windows, 85u);
    EXPECT_LE(stats.loud_windows, 115u);
    EXPECT_NEAR(stats.frequency, 1000.0, 5.0);
    EXPECT_NEAR(stats.level, 0.5 / std::numbers::sqrt2, 0.02);
}

TEST_F(PulseBackend, AServerThatDiesIsReportedOnStderrAndTheGuardStillReturns) {
    auto pipes = Pipes::create();
    DeviceBackend backend;
    auto handle = backend.open(pipes);
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(wait_for([&] { return ring_size(*pipes.capture) > 0; }));

    StderrCapture err;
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
    // Nothing else: one line per stream, each of our own form.
    std::istringstream lines(err.text());
    int inputs = 0, outputs = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(input_line, 0) == 0) {
            ++inputs;
        } else if (line.rfind(output_line, 0) == 0) {
            ++outputs;
        } else {
            ADD_FAILURE() << "unexpected stderr line: " << line;
        }
    }
    EXPECT_EQ(inputs, 1);
    EXPECT_EQ(outputs, 1);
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
