// Time-scale changes of decoded 48 kHz audio that keep the voice intact.
//
// The playout buffer uses them on one decoded frame at a time, never across frames already
// handed to the speaker: remove_period() shortens a frame by one pitch period (or, for a
// quiet frame, by any amount), insert_period() lengthens it by one, and crossfade() joins
// the start of a frame to other audio. Each blends over the whole changed stretch, so the
// frame begins as it began before (it follows what was played) and ends as it ended. On
// periodic sound (voiced speech, a tone) a period-long blend of two matching periods is
// inaudible; on a quiet frame nothing is heard either way.
//
// Pure functions on caller storage: no allocation, safe in the output callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel {

// Pitch periods searched: 2.5 ms (400 Hz) to 10 ms (100 Hz).
inline constexpr std::size_t MIN_PERIOD_SAMPLES = 120;
inline constexpr std::size_t MAX_PERIOD_SAMPLES = 480;

struct PeriodMatch {
    std::size_t lag = 0;       // 0: no lag fits the frame
    double correlation = 0.0;  // normalised, -1..1
};

// The lag in [min_lag, max_lag] at which the frame best matches itself shifted, judged on
// the stretch the blend would mix. Lags the frame is too short for (2 * lag > size) are not
// tried.
PeriodMatch find_period(std::span<const std::int16_t> frame, std::size_t min_lag = MIN_PERIOD_SAMPLES,
                        std::size_t max_lag = MAX_PERIOD_SAMPLES);

// Removes `lag` samples (2 * lag <= frame.size()) in place: the first lag samples become a
// blend from frame[0, lag) into frame[lag, 2 lag), the rest moves up. Returns the new size.
std::size_t remove_period(std::span<std::int16_t> frame, std::size_t lag);

// Inserts `lag` samples (2 * lag <= size) into a frame of `size` samples stored in `frame`,
// which must have room for size + lag: frame[0, lag), then a blend from frame[lag, 2 lag)
// into frame[0, lag), then frame[lag, size). Returns the new size.
std::size_t insert_period(std::span<std::int16_t> frame, std::size_t size, std::size_t lag);

// Blends the first `length` samples of `frame` in from `from` (which fades out).
void crossfade(std::span<std::int16_t> frame, std::span<const std::int16_t> from, std::size_t length);

// A linear ramp of the first min(length, size) samples from silence up to full level.
void fade_in(std::span<std::int16_t> frame, std::size_t length);

double rms_of(std::span<const std::int16_t> samples);

}  // namespace varnel
