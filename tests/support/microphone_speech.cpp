#include "microphone_speech.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech_signal.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

// The 48 kHz mono speech the microphone plays: long enough for any one call of a test.
constexpr std::size_t SPEECH_SAMPLES = 48000 * 120;

bool run(const PulseServer& server, const std::vector<std::string>& argv) {
    Subprocess command(argv, Subprocess::Options{server.env(), false});
    return command.wait(10s) == 0;
}

}  // namespace

MicrophoneSpeech::MicrophoneSpeech(const PulseServer& server) : server_(server) {
    // The sound server may be slow to answer on a loaded machine (a sanitizer run): the tone's
    // sink input is looked for until it is found or 10 s have passed.
    std::string why;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tone_input_.empty() && std::chrono::steady_clock::now() < deadline) {
        Subprocess list({"pactl", "list", "short", "sink-inputs"}, Subprocess::Options{server.env(), false});
        while (auto line = list.read_line(10s)) {
            if (line->find("module-sine.c") != std::string::npos) tone_input_ = line->substr(0, line->find('\t'));
        }
        const std::optional<int> status = list.wait(10s);
        if (tone_input_.empty()) {
            why = (status ? "pactl exited " + std::to_string(*status) : std::string("pactl did not end")) + ": " + list.stderr_text();
            std::this_thread::sleep_for(100ms);
        }
    }
    if (tone_input_.empty()) {
        error_ = "cannot find the microphone's tone (" + why + ")";
        return;
    }
    if (!run(server, {"pactl", "set-sink-input-mute", tone_input_, "1"})) {
        error_ = "cannot mute the microphone's tone";
        return;
    }
    const std::filesystem::path file = server.dir() / "speech.raw";
    if (!std::filesystem::exists(file)) {
        const std::vector<std::int16_t> speech = speech_like(SPEECH_SAMPLES);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(speech.data()), static_cast<std::streamsize>(speech.size() * 2));
    }
    player_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"pacat", "--playback", "--device=mic_feed", "--format=s16le", "--rate=48000",
                                 "--channels=1", "--raw", file.string()},
        Subprocess::Options{server.env(), false});
}

MicrophoneSpeech::~MicrophoneSpeech() {
    player_.reset();  // killed
    if (!tone_input_.empty()) (void)run(server_, {"pactl", "set-sink-input-mute", tone_input_, "0"});
}

}  // namespace varnel::testing
