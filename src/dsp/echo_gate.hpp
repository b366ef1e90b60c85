// EchoGate: half-duplex gate that keeps the microphone closed while the remote side is
// speaking, unless the local speaker is loud enough to barge in. Owned by the session loop.
#pragma once

#include <cstdint>
#include <optional>

namespace varnel {

class EchoGate {
public:
    EchoGate(std::uint64_t hold_ms, float remote_threshold, float barge_in_threshold);

    void note_remote_level(std::uint64_t now, float out_level);
    bool speaking(std::uint64_t now) const;
    bool allow_mic(std::uint64_t now, float mic_level) const;

    std::optional<std::uint64_t> last_remote_ms() const { return last_remote_ms_; }

private:
    std::uint64_t elapsed_since_remote(std::uint64_t now) const;

    std::optional<std::uint64_t> last_remote_ms_;
    std::uint64_t hold_ms_;
    float remote_threshold_;
    float barge_in_threshold_;
};

}  // namespace varnel
