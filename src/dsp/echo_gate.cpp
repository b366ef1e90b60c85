#include "dsp/echo_gate.hpp"

namespace varnel {

EchoGate::EchoGate(std::uint64_t hold_ms, float remote_threshold, float barge_in_threshold)
    : hold_ms_(hold_ms),
      remote_threshold_(remote_threshold),
      barge_in_threshold_(barge_in_threshold) {}

void EchoGate::note_remote_level(std::uint64_t now, float out_level) {
    // Strict comparison: a NaN level is never "heard".
    if (out_level > remote_threshold_) last_remote_ms_ = now;
}

std::uint64_t EchoGate::elapsed_since_remote(std::uint64_t now) const {
    const std::uint64_t last = *last_remote_ms_;
    return now > last ? now - last : 0;
}

bool EchoGate::speaking(std::uint64_t now) const {
    if (!last_remote_ms_) return false;
    return elapsed_since_remote(now) < hold_ms_;
}

bool EchoGate::allow_mic(std::uint64_t now, float mic_level) const {
    if (!last_remote_ms_) return true;
    // Strict comparison: a NaN microphone level never barges in.
    return elapsed_since_remote(now) >= hold_ms_ || mic_level > barge_in_threshold_;
}

}  // namespace varnel
