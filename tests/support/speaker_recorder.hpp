// SpeakerRecorder: records what a private sound server's speaker plays (its monitor source,
// 48 kHz mono 16-bit, parec with 10 ms of latency) into a file, for as long as it lives.
// samples() tells how much has been recorded so far, so a test waits on the recording itself
// rather than on the clock; stop() ends parec (by its PID) and returns the recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace varnel::testing {

class SpeakerRecorder {
public:
    SpeakerRecorder(const std::map<std::string, std::string>& pulse_env, std::filesystem::path file,
                    const std::string& monitor = "speaker.monitor");

    // Samples written so far.
    std::size_t samples() const;
    // Ends the recording; everything recorded.
    std::vector<std::int16_t> stop();

private:
    std::filesystem::path file_;
    std::optional<Subprocess> parec_;
};

}  // namespace varnel::testing
