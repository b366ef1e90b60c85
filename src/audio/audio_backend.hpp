// AudioBackend: opens the default microphone and speaker for a given Pipes.
// open() blocks until both streams run or have failed. The AudioHandle it returns keeps the
// devices running; destroying it stops both streams and waits for the audio thread.
#pragma once

#include <memory>

#include "audio/pipes.hpp"
#include "util/result.hpp"

namespace varnel {

class AudioHandle {
public:
    virtual ~AudioHandle() = default;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual Result<std::unique_ptr<AudioHandle>> open(const Pipes& pipes) = 0;
};

}  // namespace varnel
