// AudioBackend: opens the default microphone and speaker for a given Pipes.
//
// open() blocks until both streams run or have failed. The AudioHandle it returns keeps the
// devices running, through device losses and sound server restarts, until it is stopped.
// What the session should tell the parent about the devices meanwhile (a device that stays
// unavailable) arrives as AudioNotice values on the sender given to open(), from the audio
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "audio/pipes.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace varnel {

// How long stopping the devices may take before whatever hangs (a sound server that does not
// answer) is left behind.
inline constexpr std::chrono::milliseconds AUDIO_STOP_WAIT{500};

struct AudioNotice {
    std::string message;  // "the microphone is unavailable; retrying"; the session prefixes it
};

class AudioHandle {
public:
    // Stops the devices as stop(AUDIO_STOP_WAIT) does, unless they are stopped already.
    virtual ~AudioHandle() = default;
    // Stops both streams and waits at most `budget` for them and the audio thread; false when
    // something did not finish in time, which then ends on its own. Once it has returned true
    // the rings receive nothing more from the devices.
    virtual bool stop(std::chrono::milliseconds budget) = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual Result<std::unique_ptr<AudioHandle>> open(const Pipes& pipes, Sender<AudioNotice> notices) = 0;
};

}  // namespace varnel
