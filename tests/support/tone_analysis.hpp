// Tone analysis of 48 kHz mono 16-bit audio (a recording of the speaker, the microphone's
// ring, decoded remote audio). The samples are looked at in 10 ms windows; a window counts
// when its RMS exceeds min_level (full scale 1.0), so silence before and after the tone is
// left out. Pitch and level are medians over the windows that count, so that a glitch of a
// loaded machine (a gap, a skipped stretch) spoils a few windows and not the measurement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel::testing {

struct ToneStats {
    std::size_t loud_windows = 0;  // windows above min_level
    double frequency = 0.0;        // Hz, from the rising zero crossings of each loud window
    double level = 0.0;            // RMS, full scale 1.0
};

ToneStats analyse_tone(std::span<const std::int16_t> samples, double min_level = 0.1);

}  // namespace varnel::testing
