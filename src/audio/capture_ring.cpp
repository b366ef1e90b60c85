#include "audio/capture_ring.hpp"

#include <algorithm>

namespace varnel {

CaptureRing::CaptureRing(std::size_t capacity) : storage_(capacity) {}

void CaptureRing::set_listener(std::shared_ptr<Waker> waker, std::size_t threshold) {
    listener_ = std::move(waker);
    threshold_ = threshold;
}

void CaptureRing::copy_in(std::uint64_t index, std::span<const std::int16_t> samples) noexcept {
    const std::size_t slot = static_cast<std::size_t>(index % storage_.size());
    const std::size_t first = std::min(samples.size(), storage_.size() - slot);
    std::copy_n(samples.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(slot));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), storage_.begin());
}

void CaptureRing::push(std::span<const std::int16_t> samples) noexcept {
    if (samples.empty() || storage_.empty()) return;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::size_t queued = static_cast<std::size_t>(w - read_.load(std::memory_order_acquire));
    const std::size_t fits = std::min(samples.size(), storage_.size() - queued);
    if (fits > 0) {
        if (unrecorded_lost_ > 0) {
            // The gap lies right before this write; it is published before the samples that
            // follow it, so a consumer that sees them also sees it.
            const std::uint64_t slot = gaps_written_.load(std::memory_order_relaxed);
            if (slot - gaps_read_.load(std::memory_order_acquire) < GAP_SLOTS) {
                gaps_[slot % GAP_SLOTS] = Gap{w, unrecorded_lost_};
                gaps_written_.store(slot + 1, std::memory_order_release);
                unrecorded_lost_ = 0;
            }
        }
        copy_in(w, samples.first(fits));
        write_.store(w + fits, std::memory_order_release);
    }
    if (fits < samples.size()) {
        unrecorded_lost_ += samples.size() - fits;
        overflowed_.fetch_add(samples.size() - fits, std::memory_order_release);
    }
    if (listener_ && queued < threshold_ && queued + fits >= threshold_) {
        // The waker's lock is only ever held for a moment: a few tries, never a wait.
        for (int attempt = 0; attempt < 3 && !listener_->try_notify(); ++attempt) {
        }
    }
}

void CaptureRing::complete_frame(std::size_t frame) noexcept {
    if (frame == 0) return;
    const std::uint64_t queued = write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    std::size_t missing = (frame - static_cast<std::size_t>(queued % frame)) % frame;
    static constexpr std::array<std::int16_t, 256> SILENCE{};
    while (missing > 0) {
        const std::size_t n = std::min(missing, SILENCE.size());
        push(std::span<const std::int16_t>(SILENCE.data(), n));
        missing -= n;
    }
}

std::size_t CaptureRing::available() const noexcept {
    return static_cast<std::size_t>(write_.load(std::memory_order_acquire) -
                                    read_.load(std::memory_order_relaxed));
}

void CaptureRing::pass_gaps(std::uint64_t index) noexcept {
    std::uint64_t next = gaps_read_.load(std::memory_order_relaxed);
    const std::uint64_t end = gaps_written_.load(std::memory_order_acquire);
    while (next < end && gaps_[next % GAP_SLOTS].index <= index) {
        lost_before_read_ += gaps_[next % GAP_SLOTS].lost;
        ++next;
    }
    gaps_read_.store(next, std::memory_order_release);
}

std::uint64_t CaptureRing::pop(std::span<std::int16_t> out) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), available());
    pass_gaps(r);
    if (n > 0) {
        const std::size_t slot = static_cast<std::size_t>(r % storage_.size());
        const std::size_t first = std::min(n, storage_.size() - slot);
        std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(slot), first, out.begin());
        std::copy_n(storage_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    }
    // Asked for more than was queued: the rest is silence.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
    read_.store(r + n, std::memory_order_release);
    return r + lost_before_read_;
}

void CaptureRing::discard(std::size_t n) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    read_.store(r + std::min(n, available()), std::memory_order_release);
}

}  // namespace varnel
