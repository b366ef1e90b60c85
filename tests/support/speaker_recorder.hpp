// SpeakerRecorder: records what a private sound server's speaker plays (its monitor source,
// 48 kHz mono 16-bit, parec with 10 ms of latency) into a file, for as long as it lives.
// samples() tells how much has been recorded so far, so a test waits on the recording itself
// rather than on the clock; stop() ends parec (by its PID) and returns the recording.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace varnel::testing {

class SpeakerRecorder {
public:
    SpeakerRecorder(const std::map<std::string, std::string>& pulse_env, std::filesystem::path file,
                    const std::string& monitor = "speaker.monitor")
        : file_(std::move(file)) {
        std::filesystem::remove(file_);
        parec_.emplace(std::vector<std::string>{"sh", "-c",
                                                "exec parec -d " + monitor +
                                                    " --raw --format=s16le --channels=1 --rate=48000 "
                                                    "--latency-msec=10 > '" + file_.string() + "'"},
                       Subprocess::Options{pulse_env, false});
    }

    // Samples written so far.
    std::size_t samples() const {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(file_, ec);
        return ec ? 0 : static_cast<std::size_t>(bytes / 2);
    }

    std::vector<std::int16_t> stop() {
        parec_.reset();  // SIGKILL to parec; what it wrote is in the file
        std::ifstream in(file_, std::ios::binary);
        std::vector<std::int16_t> out;
        std::int16_t s;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
        return out;
    }

private:
    std::filesystem::path file_;
    std::optional<Subprocess> parec_;
};

}  // namespace varnel::testing
