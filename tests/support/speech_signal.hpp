// A speech-like test signal for the codec: a voice whose pitch glides between 120 and 220 Hz,
// with six harmonics, shaped into syllables at 4 Hz, over low-level noise. Opus's voice
// detector takes it for speech (a steady tone it soon takes for background), so the encoder
// treats it as it treats a talker: in-band FEC, for one, goes only with speech.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel::testing {

// `samples` of it at 48 kHz mono; the same samples for the same arguments.
std::vector<std::int16_t> speech_like(std::size_t samples, double peak = 6000.0);

}  // namespace varnel::testing
