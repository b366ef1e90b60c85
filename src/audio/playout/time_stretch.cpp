/*
 * Implements the pitch-period search and the in-place frame edits declared in the header.
 * find_period picks a lag by normalised self-correlation. remove_period and insert_period cut or
 * add that many samples, with a linear blend across one period. crossfade and fade_in ramp the
 * start of a frame. Every function works on caller-owned spans and does its arithmetic in float,
 * clamped back to 16-bit by saturate.
 */
#include "audio/playout/time_stretch.hpp"

#include <algorithm>
#include <cmath>

namespace varnel {

namespace {

// Shorter blends than this judge a match on too little of the signal.
constexpr std::size_t MIN_MATCH_WINDOW = 240;

// Clamping before rounding keeps a blend of two full-scale samples from wrapping when it is cast
// back to int16.
std::int16_t saturate(float x) {
    return static_cast<std::int16_t>(std::lround(std::clamp(x, -32768.0f, 32767.0f)));
}

// Normalised correlation of frame[0, window) with frame[lag, lag + window), every `step`th
// sample.
double correlation(std::span<const std::int16_t> frame, std::size_t lag, std::size_t window, std::size_t step) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = 0; i < window; i += step) {
        const double x = frame[i];
        const double y = frame[i + lag];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // A silent stretch on either side gives 0 instead of dividing by zero, so it ranks below any
    // positively correlated lag.
    if (xx <= 0.0 || yy <= 0.0) return 0.0;
    return xy / std::sqrt(xx * yy);
}

// The window is the larger of the lag and MIN_MATCH_WINDOW, capped so that frame[i + lag] stays
// inside the frame. For a 960-sample frame, lag 120 gives min(240, 840) = 240 and lag 480 gives
// min(480, 480) = 480.
std::size_t window_for(std::size_t lag, std::size_t size) {
    return std::min(std::max(lag, MIN_MATCH_WINDOW), size - lag);
}

}  // namespace

PeriodMatch find_period(std::span<const std::int16_t> frame, std::size_t min_lag, std::size_t max_lag) {
    PeriodMatch best;
    // Capping at half the frame guarantees size - lag >= lag, so every window that is tried fits.
    max_lag = std::min(max_lag, frame.size() / 2);
    if (min_lag == 0 || min_lag > max_lag) return best;
    // Coarse pass on every other lag and sample, then the neighbours of the winner in full.
    std::size_t coarse = 0;
    // Starting below the correlation floor of -1 means the first lag always wins, so coarse is set
    // whenever the loop runs at least once.
    double coarse_corr = -2.0;
    for (std::size_t lag = min_lag; lag <= max_lag; lag += 2) {
        const double c = correlation(frame, lag, window_for(lag, frame.size()), 2);
        if (c > coarse_corr) {
            coarse_corr = c;
            coarse = lag;
        }
    }
    // Here coarse is at least min_lag >= 1, so coarse - 1 cannot wrap. The full pass rechecks the
    // winner and its two odd neighbours that the coarse pass skipped; a coarse 200 tries 199, 200
    // and 201.
    const std::size_t from = std::max(min_lag, coarse - 1);
    const std::size_t to = std::min(max_lag, coarse + 1);
    best.correlation = -2.0;
    for (std::size_t lag = from; lag <= to; ++lag) {
        const double c = correlation(frame, lag, window_for(lag, frame.size()), 1);
        if (c > best.correlation) best = PeriodMatch{lag, c};
    }
    return best;
}

std::size_t remove_period(std::span<std::int16_t> frame, std::size_t lag) {
    // A lag that does not fit leaves the frame untouched and returns its unchanged size, which is
    // how callers see that nothing was cut.
    if (lag == 0 || 2 * lag > frame.size()) return frame.size();
    const float step = 1.0f / static_cast<float>(lag);
    // The weight w rises from 0 to (lag-1)/lag. The first period therefore starts exactly as
    // before and ends close to old frame[2 lag - 1], which the moved frame[2 lag] then follows.
    for (std::size_t i = 0; i < lag; ++i) {
        const float w = static_cast<float>(i) * step;  // weight of the later period
        frame[i] = saturate(static_cast<float>(frame[i]) * (1.0f - w) + static_cast<float>(frame[i + lag]) * w);
    }
    std::copy(frame.begin() + static_cast<std::ptrdiff_t>(2 * lag), frame.end(),
              frame.begin() + static_cast<std::ptrdiff_t>(lag));
    return frame.size() - lag;
}

std::size_t insert_period(std::span<std::int16_t> frame, std::size_t size, std::size_t lag) {
    // When there is no room above `size`, or fewer than two periods to blend, the frame is left as
    // it is and `size` is returned.
    if (lag == 0 || 2 * lag > size || frame.size() < size + lag) return size;
    // Move frame[lag, size) up by lag; frame[lag, 2 lag) is still intact in its new place.
    std::copy_backward(frame.begin() + static_cast<std::ptrdiff_t>(lag),
                       frame.begin() + static_cast<std::ptrdiff_t>(size),
                       frame.begin() + static_cast<std::ptrdiff_t>(size + lag));
    const float step = 1.0f / static_cast<float>(lag);
    for (std::size_t i = 0; i < lag; ++i) {
        const float w = static_cast<float>(i) * step;  // weight of the repeated period
        // The value is read from the moved copy because this same loop overwrites frame[lag + i].
        const float later = frame[2 * lag + i];         // the old frame[lag + i]
        // Both joins stay continuous: the stretch starts like old frame[lag] and ends like
        // frame[lag - 1], which old frame[lag] follows. With size 960 and lag 200 the function
        // returns 1160.
        frame[lag + i] = saturate(later * (1.0f - w) + static_cast<float>(frame[i]) * w);
    }
    return size + lag;
}

void crossfade(std::span<std::int16_t> frame, std::span<const std::int16_t> from, std::size_t length) {
    length = std::min({length, frame.size(), from.size()});
    if (length == 0) return;
    // w stays below 1, so the last blended sample still carries 1/length of `from`; the frame
    // plays unmixed from frame[length] on.
    const float step = 1.0f / static_cast<float>(length);
    for (std::size_t i = 0; i < length; ++i) {
        const float w = static_cast<float>(i) * step;
        frame[i] = saturate(static_cast<float>(from[i]) * (1.0f - w) + static_cast<float>(frame[i]) * w);
    }
}

void fade_in(std::span<std::int16_t> frame, std::size_t length) {
    length = std::min(length, frame.size());
    if (length == 0) return;
    const float step = 1.0f / static_cast<float>(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Sample 0 becomes silence, and sample length - 1 reaches (length - 1)/length of its
        // level.
        frame[i] = saturate(static_cast<float>(frame[i]) * static_cast<float>(i) * step);
    }
}

double rms_of(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
    // Dividing by 32768 scales full level to about 1.0; a frame that is all -32768 gives exactly
    // 1.0.
    return std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
}

}  // namespace varnel
