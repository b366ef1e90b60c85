#include "audio/device_backend/stream_callbacks.hpp"

#include <algorithm>
#include <chrono>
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
                                                      std::shared_ptr<CaptureRing> ring) {
    if (auto ok = check_format(device_rate, channels); !ok) return make_error(ok.error());
    auto resampler = LinearResampler::create(device_rate, SAMPLE_RATE_HZ);
    if (!resampler) return make_error(std::move(resampler).take_error());
    return CaptureCallback(channels, resampler.value(), std::move(ring));
}

template <class S>
CaptureCallback<S>::CaptureCallback(std::size_t channels, LinearResampler resampler,
                                    std::shared_ptr<CaptureRing> ring)
    : channels_(channels), resampler_(resampler), ring_(std::move(ring)) {
    // A piece of n frames resamples to at most ceil(n / step) samples; two more cover the
    // rounding of the resampler's position.
    const auto most = static_cast<std::size_t>(
        std::ceil(static_cast<double>(CAPTURE_PIECE_FRAMES) / resampler_.step())) + 2;
    mono_.reserve(CAPTURE_PIECE_FRAMES);
    resampled_.reserve(most);
    samples_.reserve(most);
}

template <class S>
void CaptureCallback<S>::operator()(std::span<const S> block) noexcept {
    if (!started_) {
        started_ = true;
        ring_->complete_frame(FRAME_SAMPLES);
    }
    const std::size_t piece = CAPTURE_PIECE_FRAMES * channels_;
    for (std::size_t at = 0; at < block.size(); at += piece) {
        convert_piece(block.subspan(at, std::min(piece, block.size() - at)));
    }
}

template <class S>
void CaptureCallback<S>::convert_piece(std::span<const S> piece) noexcept {
    mono_.clear();
    resampled_.clear();
    samples_.clear();

    // Down-mix: the average of each frame's channels; a short last frame is still divided by
    // the full channel count.
    const float divisor = static_cast<float>(channels_);
    for (std::size_t i = 0; i < piece.size(); i += channels_) {
        const std::size_t end = std::min(piece.size(), i + channels_);
        float sum = 0.0f;
        for (std::size_t j = i; j < end; ++j) sum += to_float(piece[j]);
        mono_.push_back(sum / divisor);
    }

    resampler_.process(mono_, resampled_);
    for (float x : resampled_) samples_.push_back(to_capture(x));
    ring_->push(samples_);
}

template <class S>
Result<PlaybackCallback<S>> PlaybackCallback<S>::create(std::uint32_t device_rate, std::uint16_t channels,
                                                        std::shared_ptr<PlaybackQueue> queue,
                                                        std::shared_ptr<OutLevel> level, Clock clock,
                                                        std::shared_ptr<PlayoutReport> report) {
    if (auto ok = check_format(device_rate, channels); !ok) return make_error(ok.error());
    auto resampler = LinearResampler::create(SAMPLE_RATE_HZ, device_rate);
    if (!resampler) return make_error(std::move(resampler).take_error());
    auto playout = PlayoutBuffer::create();
    if (!playout) return make_error(std::move(playout).take_error());
    if (!report) report = std::make_shared<PlayoutReport>();
    return PlaybackCallback(device_rate, channels, resampler.value(), std::move(queue), std::move(level),
                            std::move(report), clock, std::move(playout).value());
}

template <class S>
PlaybackCallback<S>::PlaybackCallback(std::uint32_t rate, std::size_t channels, LinearResampler resampler,
                                      std::shared_ptr<PlaybackQueue> queue, std::shared_ptr<OutLevel> level,
                                      std::shared_ptr<PlayoutReport> report, Clock clock, PlayoutBuffer playout)
    : rate_(rate),
      channels_(channels),
      resampler_(resampler),
      queue_(std::move(queue)),
      level_(std::move(level)),
      report_(std::move(report)),
      clock_(clock),
      playout_(std::move(playout)),
      pulled_(REFILL_SAMPLES),
      refill_(REFILL_SAMPLES) {
    // The callback converts at most one device block plus one refill at a time.
    const double ratio = resampler_.step() > 0.0 ? 1.0 / resampler_.step() : 1.0;
    const auto refill_out = static_cast<std::size_t>(static_cast<double>(REFILL_SAMPLES) * ratio) + 2;
    resampled_.reserve(refill_out);
    pending_.reserve(static_cast<std::size_t>(static_cast<double>(SAMPLE_RATE_HZ) * ratio) * PENDING_RESERVE_MS / 1000 +
                     refill_out);
}

template <class S>
bool PlaybackCallback<S>::refill(Instant now) {
    // This refill is heard once what is pending has played.
    const auto ahead = std::chrono::nanoseconds(static_cast<std::int64_t>(pending()) * 1'000'000'000 / rate_);
    const bool audible = playout_.pull(pulled_, now, ahead);
    std::transform(pulled_.begin(), pulled_.end(), refill_.begin(), [](std::int16_t s) { return to_float(s); });
    resampled_.clear();
    resampler_.process(refill_, resampled_);
    pending_.insert(pending_.end(), resampled_.begin(), resampled_.end());
    return audible;
}

template <class S>
void PlaybackCallback<S>::operator()(std::span<S> buffer) {
    const Instant now = clock_();
    queue_->drain([this](const RtpPacket& packet) { playout_.insert(packet); });

    // Forget what the previous call played, keeping the storage.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_));
    pending_head_ = 0;

    const std::size_t frames = buffer.size() / channels_;
    bool audible = pending() > 0 && pending_audible_;
    while (pending() < frames) {
        pending_audible_ = refill(now);
        audible = audible || pending_audible_;
    }

    double sum = 0.0;
    std::size_t played = 0;
    const S silence = to_device<S>(0.0f);
    for (std::size_t i = 0; i < buffer.size(); i += channels_) {
        S value = silence;
        if (pending_head_ < pending_.size()) {
            const float x = pending_[pending_head_++];
            sum += static_cast<double>(x) * x;
            ++played;
            value = to_device<S>(x);
        }
        const std::size_t end = std::min(buffer.size(), i + channels_);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i),
                  buffer.begin() + static_cast<std::ptrdiff_t>(end), value);
    }
    // The echo gate and the "phase" follow what is heard: the level of the remote's audio as it
    // goes to the speaker. Silence between streams sets nothing, so the level goes stale.
    if (audible && played > 0) level_->set(static_cast<float>(std::sqrt(sum / static_cast<double>(played))));
    report(now);
}

template <class S>
void PlaybackCallback<S>::report(Instant now) {
    PlayoutTotals totals = playout_.totals();
    totals.target_us = std::llround(playout_.target_ms() * 1000.0);
    totals.delay_us = std::llround(playout_.delay_ms(now) * 1000.0);
    report_->publish(totals);
    for (; reported_failures_ < playout_.decode_failures(); ++reported_failures_) {
        report_->note_decode_failure(playout_.last_decode_error());
    }
}

template class CaptureCallback<std::int16_t>;
template class CaptureCallback<float>;
template class PlaybackCallback<std::int16_t>;
template class PlaybackCallback<float>;

}  // namespace varnel
