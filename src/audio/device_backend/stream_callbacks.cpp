#include "audio/device_backend/stream_callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/frame.hpp"

namespace varnel {

template <>
std::int16_t to_device<std::int16_t>(float x) {
    if (std::isnan(x)) return 0;
    const float v = x * 32768.0f;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);  // truncates toward zero
}

template <>
std::uint16_t to_device<std::uint16_t>(float x) {
    return static_cast<std::uint16_t>(static_cast<int>(to_device<std::int16_t>(x)) + 32768);
}

std::int16_t to_capture(float x) {
    if (std::isnan(x)) return 0;
    return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

namespace {

// The rate and channel count every stream callback divides by.
Status check_format(std::uint32_t rate, std::uint16_t channels) {
    if (channels == 0) return make_error("device reports no channels");
    if (rate == 0) return make_error("device reports a sample rate of 0 Hz");
    return {};
}

}  // namespace

template <class S>
Result<CaptureCallback<S>> CaptureCallback<S>::create(std::uint32_t device_rate,
                                                      std::uint16_t channels,
                                                      std::shared_ptr<SharedRing> ring) {
    if (auto ok = check_format(device_rate, channels); !ok) return make_error(ok.error());
    auto resampler = LinearResampler::create(device_rate, SAMPLE_RATE_HZ);
    if (!resampler) return make_error(std::move(resampler).take_error());
    return CaptureCallback(channels, resampler.value(), std::move(ring));
}

template <class S>
void CaptureCallback<S>::operator()(std::span<const S> block) {
    mono_.clear();
    resampled_.clear();
    samples_.clear();

    // Down-mix: the average of each frame's channels; a short last frame is still divided by
    // the full channel count.
    const float divisor = static_cast<float>(channels_);
    for (std::size_t i = 0; i < block.size(); i += channels_) {
        const std::size_t end = std::min(block.size(), i + channels_);
        float sum = 0.0f;
        for (std::size_t j = i; j < end; ++j) sum += to_float(block[j]);
        mono_.push_back(sum / divisor);
    }

    resampler_.process(mono_, resampled_);
    for (float x : resampled_) samples_.push_back(to_capture(x));

    // A poisoned ring refuses the operation: the block is discarded without being counted.
    ring_->run_locked([&](SampleRing& r) { r.push_drop_newest(samples_); });
}

template <class S>
Result<PlaybackCallback<S>> PlaybackCallback<S>::create(std::uint32_t device_rate,
                                                        std::uint16_t channels,
                                                        std::shared_ptr<SharedRing> ring) {
    if (auto ok = check_format(device_rate, channels); !ok) return make_error(ok.error());
    auto resampler = LinearResampler::create(SAMPLE_RATE_HZ, device_rate);
    if (!resampler) return make_error(std::move(resampler).take_error());
    return PlaybackCallback(channels, resampler.value(), std::move(ring));
}

template <class S>
void PlaybackCallback<S>::refill() {
    // A poisoned ring gives nothing: the refill is all silence.
    auto taken = ring_->with_lock([](SampleRing& r) { return r.pop_up_to(REFILL_SAMPLES); });
    refill_.assign(REFILL_SAMPLES, 0.0f);
    if (taken) {
        std::transform(taken->begin(), taken->end(), refill_.begin(),
                       [](std::int16_t s) { return to_float(s); });
    }
    resampled_.clear();
    resampler_.process(refill_, resampled_);
    pending_.insert(pending_.end(), resampled_.begin(), resampled_.end());
}

template <class S>
void PlaybackCallback<S>::operator()(std::span<S> buffer) {
    // Forget what the previous call played, keeping the storage.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_));
    pending_head_ = 0;

    const std::size_t frames = buffer.size() / channels_;
    while (pending() < frames) refill();

    const S silence = to_device<S>(0.0f);
    for (std::size_t i = 0; i < buffer.size(); i += channels_) {
        const S value = pending_head_ < pending_.size() ? to_device<S>(pending_[pending_head_++]) : silence;
        const std::size_t end = std::min(buffer.size(), i + channels_);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i),
                  buffer.begin() + static_cast<std::ptrdiff_t>(end), value);
    }
}

template class CaptureCallback<std::int16_t>;
template class CaptureCallback<std::uint16_t>;
template class CaptureCallback<float>;
template class PlaybackCallback<std::int16_t>;
template class PlaybackCallback<std::uint16_t>;
template class PlaybackCallback<float>;

}  // namespace varnel
