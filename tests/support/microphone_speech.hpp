// MicrophoneSpeech: for as long as it lives, the private sound server's microphone carries
// speech (speech_signal.hpp) in place of its tone. The tone's sink input is muted and the
// speech, written once into the server's folder, plays into the microphone's feed; at the
// end the player is stopped and the tone comes back. Opus puts in-band FEC only into frames
// its voice detector takes for speech, which a steady tone soon is not.
#pragma once

#include <memory>
#include <string>

#include "pulse_server.hpp"
#include "subprocess.hpp"

namespace varnel::testing {

class MicrophoneSpeech {
public:
    explicit MicrophoneSpeech(const PulseServer& server);
    ~MicrophoneSpeech();
    MicrophoneSpeech(const MicrophoneSpeech&) = delete;
    MicrophoneSpeech& operator=(const MicrophoneSpeech&) = delete;

    // Empty when the speech plays; else what went wrong.
    const std::string& error() const { return error_; }

private:
    const PulseServer& server_;
    std::string tone_input_;  // the sine's sink input, muted meanwhile
    std::unique_ptr<Subprocess> player_;
    std::string error_;
};

}  // namespace varnel::testing
