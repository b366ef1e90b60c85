#include "dsp/sample_ring.hpp"

#include <algorithm>

namespace varnel {

namespace {
// Smallest allocation; later growth doubles, capped at the ring's capacity.
constexpr std::size_t MIN_STORAGE_SLOTS = 256;
}  // namespace

SampleRing::SampleRing(std::size_t capacity) : capacity_(capacity) {}

std::size_t SampleRing::size() const { return count_; }

void SampleRing::reserve_slots(std::size_t needed) {
    const std::size_t slots = storage_.size();
    if (needed <= slots) return;
    const std::size_t grown =
        std::min(capacity_, std::max({needed, slots * 2, MIN_STORAGE_SLOTS}));
    std::vector<std::int16_t> bigger(grown);
    copy_out(count_, bigger.data());
    storage_ = std::move(bigger);
    head_ = 0;
    ++storage_growths_;
}

void SampleRing::copy_out(std::size_t k, std::int16_t* dst) const {
    if (k == 0) return;
    const std::size_t first = std::min(k, storage_.size() - head_);
    std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, dst);
    std::copy_n(storage_.begin(), k - first, dst + first);
}

void SampleRing::discard_front(std::size_t k) {
    if (k == 0) return;
    head_ = (head_ + k) % storage_.size();
    count_ -= k;
}

void SampleRing::append(std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    reserve_slots(count_ + samples.size());
    const std::size_t slots = storage_.size();
    const std::size_t tail = (head_ + count_) % slots;
    const std::size_t first = std::min(samples.size(), slots - tail);
    std::copy_n(samples.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.size() - first,
                storage_.begin());
    count_ += samples.size();
}

void SampleRing::push_drop_oldest(std::span<const std::int16_t> samples) {
    const std::size_t take = std::min(samples.size(), capacity_);
    const std::size_t overflow = count_ + take > capacity_ ? count_ + take - capacity_ : 0;
    discard_front(overflow);
    dropped_ += overflow;
    // Input beyond the capacity could never survive; it is skipped, not counted.
    append(samples.last(take));
}

void SampleRing::push_drop_newest(std::span<const std::int16_t> samples) {
    const std::size_t k = std::min(samples.size(), capacity_ - count_);
    append(samples.first(k));
    dropped_ += samples.size() - k;
}

std::optional<std::vector<std::int16_t>> SampleRing::pop_frame(std::size_t n) {
    if (count_ < n) return std::nullopt;
    std::vector<std::int16_t> frame(n);
    copy_out(n, frame.data());
    discard_front(n);
    return frame;
}

std::vector<std::int16_t> SampleRing::pop_up_to(std::size_t n) {
    const std::size_t k = std::min(n, count_);
    std::vector<std::int16_t> out(k);
    copy_out(k, out.data());
    discard_front(k);
    return out;
}

std::uint64_t SampleRing::take_dropped_frames(std::size_t frame_len) {
    // A zero frame length has no whole frames (and must not divide by zero).
    if (frame_len == 0) return 0;
    const std::uint64_t fresh = dropped_ - dropped_reported_;
    const std::uint64_t frames = fresh / frame_len;
    dropped_reported_ += frames * frame_len;
    return frames;
}

}  // namespace varnel
