#include "audio/playout/playout_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/playout/time_stretch.hpp"

namespace varnel {

namespace {

constexpr std::size_t SAMPLES_PER_MS = 48;
// libopus conceals in whole steps of 2.5 ms.
constexpr std::size_t CONCEAL_STEP = 120;
// While the buffer is empty, concealment is made 10 ms at a time.
constexpr std::size_t UNDERRUN_STEP = 480;
constexpr std::size_t UNDERRUN_CONCEAL_SAMPLES = static_cast<std::size_t>(UNDERRUN_CONCEAL_MS) * SAMPLES_PER_MS;
constexpr std::size_t UNDERRUN_FADE_SAMPLES = static_cast<std::size_t>(UNDERRUN_FADE_MS) * SAMPLES_PER_MS;
// Fade-in when audio starts after silence; crossfade when skipping ahead.
constexpr std::size_t FADE_IN_SAMPLES = 240;
constexpr std::size_t SKIP_CROSSFADE_SAMPLES = 240;
// Frames shorter than 10 ms are played as they are.
constexpr std::size_t MIN_STRETCH_FRAME = 480;
// Below this level (about -50 dBFS) a frame is a quiet stretch: any amount may go or come.
constexpr double QUIET_RMS = 0.003;
// How alike two periods must be to blend them unheard.
constexpr double ACCELERATE_MATCH = 0.9;
constexpr double EXPAND_MATCH = 0.8;
// A sender whose numbering jumps further than this (100 packets, or timestamps 1 s off what
// the packets in between account for) has started a new stream.
constexpr std::int64_t MAX_SEQ_JUMP = 100;
constexpr std::int64_t MAX_TS_JUMP = 48000;
// A pull that comes this much later than the audio pulled before it lasted: the output stood still.
constexpr auto STALL_SLACK = std::chrono::milliseconds(20);
// Longer pulls are served in parts, which bounds what ready_ ever holds.
constexpr std::size_t PULL_PART = 4800;
constexpr std::size_t READY_CAPACITY = 16384;
// Extended sequence numbers and timestamps start here, so they stay positive.
constexpr std::int64_t EXTENDED_ORIGIN = std::int64_t{1} << 32;

std::int64_t ms_to_samples(double ms) { return static_cast<std::int64_t>(std::lround(ms * SAMPLES_PER_MS)); }
double samples_to_ms(std::int64_t samples) { return static_cast<double>(samples) / SAMPLES_PER_MS; }

}  // namespace

Result<PlayoutBuffer> PlayoutBuffer::create() {
    Result<Decoder> decoder = Decoder::create();
    if (!decoder) return make_error(decoder.error());
    return PlayoutBuffer(std::move(decoder).value());
}

PlayoutBuffer::PlayoutBuffer(Decoder decoder)
    : decoder_(std::move(decoder)),
      slots_(STORE_PACKETS),
      arrivals_(2 * STORE_PACKETS),
      ready_(READY_CAPACITY),
      frame_(MAX_PACKET_SAMPLES + MAX_PERIOD_SAMPLES),
      scratch_(MAX_PACKET_SAMPLES) {}

// ---- packets in ----

void PlayoutBuffer::insert(const RtpPacket& packet) {
    if (packet.size == 0) return;  // padding only: no audio
    if (packet.size > MAX_RTP_PAYLOAD) return;  // not from the queue, which never fills a slot so
    const DecodeResult samples = Decoder::packet_samples(packet.bytes());
    if (!samples) {
        ++decode_failures_;
        last_decode_error_ = samples.code();
        return;
    }

    std::int64_t seq = 0, ts = 0;
    if (have_stream_ && packet.ssrc == ssrc_) {
        seq = highest_seq_ + static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.seq - static_cast<std::uint16_t>(highest_seq_)));
        ts = highest_ts_ + static_cast<std::int32_t>(packet.timestamp - static_cast<std::uint32_t>(highest_ts_));
        const std::int64_t predicted_ts = highest_ts_ + (seq - highest_seq_) * last_samples_;
        if (std::abs(seq - highest_seq_) > MAX_SEQ_JUMP || std::abs(ts - predicted_ts) > MAX_TS_JUMP) {
            restart(packet.ssrc, false);
        }
    } else {
        restart(packet.ssrc, have_stream_);
    }
    if (!have_stream_) {
        have_stream_ = true;
        seq = EXTENDED_ORIGIN + packet.seq;
        ts = EXTENDED_ORIGIN + packet.timestamp;
        highest_seq_ = seq;
        highest_ts_ = ts;
        last_samples_ = static_cast<std::uint32_t>(samples.count());
    }

    if (have_position_ && seq < next_seq_) {
        ++totals_.late_packets;
        return;
    }
    Slot& slot = slots_[static_cast<std::size_t>(seq) % slots_.size()];
    if (slot.used) {
        if (slot.seq == seq) {
            ++totals_.duplicate_packets;
            return;
        }
        if (slot.seq > seq) {  // a whole window behind the newest packet
            ++totals_.late_packets;
            return;
        }
        // The window moved on past a packet that was never played.
        totals_.skipped += slot.samples;
        release(slot);
    }
    slot.used = true;
    slot.seq = seq;
    slot.ts = ts;
    slot.samples = static_cast<std::uint32_t>(samples.count());
    slot.arrival = packet.arrival;
    slot.size = packet.size;
    std::copy_n(packet.payload.begin(), packet.size, slot.payload.begin());
    if (seq > highest_seq_) {
        highest_seq_ = seq;
        highest_ts_ = ts;
        last_samples_ = slot.samples;
    }

    if (arrivals_count_ == arrivals_.size()) account_arrivals();
    arrivals_[arrivals_count_++] = Arrival{packet.arrival, ts, slot.samples};
}

// Forgets the stream: its packets, its timeline, the play position. What is decoded already
// fades out; a new sender also gets a fresh decoder.
void PlayoutBuffer::restart(std::uint32_t ssrc, bool new_sender) {
    if (have_stream_) ++totals_.restarts;
    for (Slot& slot : slots_) release(slot);
    arrivals_count_ = 0;
    jitter_.reset_timeline();
    if (new_sender) decoder_.reset();
    have_stream_ = false;
    ssrc_ = ssrc;
    have_position_ = false;
    concealed_run_ = 0;
    if (state_ == State::Playing) {
        fade_out_ready();
        state_ = State::Idle;
    }
}

void PlayoutBuffer::release(Slot& slot) { slot.used = false; }

void PlayoutBuffer::account_arrivals() {
    for (std::size_t i = 0; i < arrivals_count_; ++i) {
        jitter_.note_arrival(arrivals_[i].at, arrivals_[i].ts, arrivals_[i].samples);
    }
    arrivals_count_ = 0;
}

PlayoutBuffer::Slot* PlayoutBuffer::find(std::int64_t seq) {
    Slot& slot = slots_[static_cast<std::size_t>(seq) % slots_.size()];
    return slot.used && slot.seq == seq ? &slot : nullptr;
}

PlayoutBuffer::Slot* PlayoutBuffer::first_from(std::int64_t seq) {
    if (Slot* exact = find(seq)) return exact;
    Slot* first = nullptr;
    for (Slot& slot : slots_) {
        if (slot.used && slot.seq >= seq && (!first || slot.seq < first->seq)) first = &slot;
    }
    return first;
}

// ---- samples out ----

void PlayoutBuffer::note_pull(Instant now, std::size_t samples) {
    if (have_pull_ && now > last_pull_at_) {
        const Instant expected =
            last_pull_at_ + std::chrono::microseconds(static_cast<std::int64_t>(pulled_at_last_) * 1000 / 48);
        if (now > expected + STALL_SLACK) jitter_.note_output_stall(expected, now);
    }
    if (!have_pull_ || now > last_pull_at_) {
        have_pull_ = true;
        last_pull_at_ = now;
        pulled_at_last_ = 0;
    }
    pulled_at_last_ += samples;
}

bool PlayoutBuffer::pull(std::span<std::int16_t> out, Instant now) {
    note_pull(now, out.size());
    account_arrivals();
    bool audible = false;
    while (!out.empty()) {
        const std::span<std::int16_t> part = out.first(std::min(out.size(), PULL_PART));
        while (ready_size_ < part.size()) produce(part.size() - ready_size_, now);
        audible = audible || state_ == State::Playing;
        ready_pop(part);
        audible = audible || std::any_of(part.begin(), part.end(), [](std::int16_t s) { return s != 0; });
        out = out.subspan(part.size());
    }
    return audible;
}

double PlayoutBuffer::delay_of(std::int64_t ts, Instant now) const {
    const std::int64_t plays_us = JitterEstimator::to_us(now) + static_cast<std::int64_t>(ready_size_) * 1000 / 48;
    return static_cast<double>(plays_us - jitter_.expected_arrival_us(ts)) / 1000.0;
}

double PlayoutBuffer::delay_ms(Instant now) const {
    if (state_ != State::Playing || !jitter_.has_timeline()) return 0.0;
    return delay_of(next_ts_, now);
}

void PlayoutBuffer::produce(std::size_t need, Instant now) {
    if (state_ == State::Idle) {
        const Slot* first = first_from(have_position_ ? next_seq_ : std::numeric_limits<std::int64_t>::min());
        // A stream starts once its first packet has waited out the target delay.
        if (first == nullptr || !jitter_.has_timeline() || delay_of(first->ts, now) < jitter_.target_ms()) {
            const std::vector<std::int16_t>::size_type n = std::min(need, scratch_.size());
            std::fill_n(scratch_.begin(), n, std::int16_t{0});
            ready_append(std::span<const std::int16_t>(scratch_.data(), n));
            return;
        }
        start_playing(*first);
    }

    const double excess_ms = delay_of(next_ts_, now) - jitter_.target_ms();
    Slot* next = first_from(next_seq_);
    if (next == nullptr) {
        conceal_underrun(need);
        return;
    }
    const std::int64_t gap = next->ts - next_ts_;
    if (next->seq == next_seq_ && gap <= 0) {
        if (excess_ms > SKIP_ABOVE_MS && skip_ahead(excess_ms)) return;
        play_packet(*next, excess_ms, {});
        return;
    }
    // Audio is missing before `next`: packets lost (or too late), or time the sender skipped.
    // The packet right before `next` can be rebuilt from the FEC `next` carries: real audio,
    // worth its time unless far too much is queued. Anything else would be concealment: not
    // worth it when going straight on keeps the delay within its band.
    const bool rebuildable = next->seq == next_seq_ + 1 && gap == static_cast<std::int64_t>(next->samples);
    const bool go_on = concealed_run_ >= UNDERRUN_CONCEAL_SAMPLES || gap < static_cast<std::int64_t>(CONCEAL_STEP) ||
                       (rebuildable ? excess_ms > SKIP_ABOVE_MS : excess_ms - samples_to_ms(gap) >= -EXPAND_BELOW_MS);
    if (go_on) {
        totals_.skipped += static_cast<std::uint64_t>(std::max<std::int64_t>(gap, 0));
        if (concealed_run_ > UNDERRUN_CONCEAL_SAMPLES - UNDERRUN_FADE_SAMPLES) fade_in_next_ = true;
        next_seq_ = next->seq;
        next_ts_ = next->ts;
        concealed_run_ = 0;
        return;
    }
    conceal_gap(*next, gap);
}

void PlayoutBuffer::start_playing(const Slot& first) {
    state_ = State::Playing;
    have_position_ = true;
    next_seq_ = first.seq;
    next_ts_ = first.ts;
    concealed_run_ = 0;
    fade_in_next_ = true;
}

DecodeResult PlayoutBuffer::decode(const Slot& slot, std::span<std::int16_t> out) {
    const DecodeResult r = decoder_.decode_into(slot.bytes(), out);
    if (!r) {
        ++decode_failures_;
        last_decode_error_ = r.code();
    }
    return r;
}

void PlayoutBuffer::play_packet(Slot& slot, double excess_ms, std::span<const std::int16_t> blend_from) {
    const std::uint32_t expected = slot.samples;
    const DecodeResult r = decode(slot, std::span<std::int16_t>(frame_.data(), MAX_PACKET_SAMPLES));
    next_seq_ = slot.seq + 1;
    next_ts_ = slot.ts + expected;
    release(slot);
    if (!r) {
        // libopus refused a packet whose header looked fine: its time is concealed instead.
        const std::size_t n = std::max<std::size_t>(expected / CONCEAL_STEP * CONCEAL_STEP, CONCEAL_STEP);
        const std::span<std::int16_t> pcm(frame_.data(), n);
        if (!decoder_.conceal_into(pcm)) std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
        totals_.concealed += n;
        append_concealment(pcm);
        return;
    }
    std::size_t n = r.count();
    totals_.decoded += n;

    if (!blend_from.empty()) {
        crossfade(std::span<std::int16_t>(frame_.data(), n), blend_from, SKIP_CROSSFADE_SAMPLES);
    } else if (n >= MIN_STRETCH_FRAME && excess_ms > ACCELERATE_ABOVE_MS) {
        const std::span<std::int16_t> pcm(frame_.data(), n);
        const std::size_t excess = static_cast<std::size_t>(ms_to_samples(excess_ms));
        std::size_t cut = 0;
        if (rms_of(pcm) < QUIET_RMS) {
            cut = excess >= n ? n : std::min(excess, n / 2);
        } else if (const PeriodMatch m = find_period(pcm); m.lag > 0 && m.correlation >= ACCELERATE_MATCH) {
            cut = m.lag;
        }
        if (cut == n) {
            n = 0;
        } else if (cut > 0) {
            n = remove_period(pcm, cut);
        }
        totals_.accelerated += cut;
    } else if (n >= MIN_STRETCH_FRAME && excess_ms < -EXPAND_BELOW_MS) {
        const std::span<std::int16_t> pcm(frame_.data(), n);
        const std::size_t deficit = static_cast<std::size_t>(ms_to_samples(-excess_ms));
        std::size_t added = 0;
        if (rms_of(pcm) < QUIET_RMS) {
            added = std::min({deficit, n / 2, MAX_PERIOD_SAMPLES});
        } else if (const PeriodMatch m = find_period(pcm); m.lag > 0 && m.correlation >= EXPAND_MATCH) {
            added = m.lag;
        }
        if (added > 0) n = insert_period(frame_, n, added);
        totals_.expanded += added;
    }

    if (n == 0) return;
    if (fade_in_next_) {
        fade_in(std::span<std::int16_t>(frame_.data(), n), FADE_IN_SAMPLES);
        fade_in_next_ = false;
    }
    concealed_run_ = 0;
    ready_append(std::span<const std::int16_t>(frame_.data(), n));
}

// Far above target: whole packets in a row are dropped, keeping the delay at or above target,
// and the packet that follows them is blended in from the audio that would have come next.
bool PlayoutBuffer::skip_ahead(double excess_ms) {
    const std::int64_t excess = ms_to_samples(excess_ms);
    std::size_t run = 0;
    std::int64_t removable = 0;
    for (std::int64_t seq = next_seq_;; ++seq) {
        const Slot* slot = find(seq);
        const Slot* after = find(seq + 1);
        if (!slot || !after || removable + slot->samples > excess) break;
        removable += slot->samples;
        ++run;
    }
    if (run == 0) return false;

    std::size_t blend = 0;
    for (std::size_t i = 0; i < run; ++i) {
        Slot& slot = *find(next_seq_);
        const std::span<std::int16_t> into = i == 0 ? std::span<std::int16_t>(scratch_)
                                                    : std::span<std::int16_t>(frame_.data(), MAX_PACKET_SAMPLES);
        const DecodeResult r = decode(slot, into);
        if (i == 0) blend = r.count();
        next_seq_ = slot.seq + 1;
        next_ts_ = slot.ts + slot.samples;
        release(slot);
    }
    totals_.skipped += static_cast<std::uint64_t>(removable);
    if (Slot* landing = find(next_seq_)) {
        play_packet(*landing, 0.0, std::span<const std::int16_t>(scratch_.data(), blend));
    }
    return true;
}

// One lost packet's audio (or one step of time the sender skipped), concealed. The packet
// right after a lost one may carry it again as in-band FEC.
void PlayoutBuffer::conceal_gap(Slot& next, std::int64_t gap) {
    const std::int64_t missing_packets = next.seq - next_seq_;
    std::int64_t unit = missing_packets > 0 ? gap / missing_packets : std::min<std::int64_t>(gap, last_samples_);
    unit = std::clamp<std::int64_t>(unit / static_cast<std::int64_t>(CONCEAL_STEP) * static_cast<std::int64_t>(CONCEAL_STEP),
                                    static_cast<std::int64_t>(CONCEAL_STEP), static_cast<std::int64_t>(MAX_PACKET_SAMPLES));
    const std::span<std::int16_t> pcm(frame_.data(), static_cast<std::size_t>(unit));
    const bool fec = missing_packets == 1 && unit == gap;
    if (concealed_run_ == 0) ++totals_.underruns;
    const DecodeResult r = fec ? decoder_.recover_into(next.bytes(), pcm) : decoder_.conceal_into(pcm);
    if (!r) std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
    next_ts_ += unit;
    if (missing_packets > 0) ++next_seq_;
    if (fec) {
        totals_.recovered += static_cast<std::uint64_t>(unit);
        ready_append(pcm);
    } else {
        totals_.concealed += static_cast<std::uint64_t>(unit);
        append_concealment(pcm);
    }
}

// Nothing to play yet: conceal 10 ms more, or, once UNDERRUN_CONCEAL_MS are concealed, go
// silent. The play position stays where it is, so a late packet still plays.
void PlayoutBuffer::conceal_underrun(std::size_t need) {
    if (concealed_run_ >= UNDERRUN_CONCEAL_SAMPLES) {
        go_idle(need);
        return;
    }
    if (concealed_run_ == 0) ++totals_.underruns;
    const std::span<std::int16_t> pcm(frame_.data(), UNDERRUN_STEP);
    if (!decoder_.conceal_into(pcm)) std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
    totals_.concealed += UNDERRUN_STEP;
    append_concealment(pcm);
}

// Concealment fades to silence over the last UNDERRUN_FADE_MS of UNDERRUN_CONCEAL_MS.
void PlayoutBuffer::append_concealment(std::span<std::int16_t> pcm) {
    const std::size_t fade_from = UNDERRUN_CONCEAL_SAMPLES - UNDERRUN_FADE_SAMPLES;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const std::size_t at = concealed_run_ + i;
        if (at < fade_from) continue;
        const float gain = at >= UNDERRUN_CONCEAL_SAMPLES
                               ? 0.0f
                               : 1.0f - static_cast<float>(at - fade_from) / static_cast<float>(UNDERRUN_FADE_SAMPLES);
        pcm[i] = static_cast<std::int16_t>(static_cast<float>(pcm[i]) * gain);
    }
    concealed_run_ += pcm.size();
    ready_append(pcm);
}

// The stream went quiet: silence from here until a packet has waited out the target.
void PlayoutBuffer::go_idle(std::size_t need) {
    state_ = State::Idle;
    concealed_run_ = 0;
    fade_in_next_ = true;
    const std::size_t n = std::min(need, scratch_.size());
    std::fill_n(scratch_.begin(), n, std::int16_t{0});
    ready_append(std::span<const std::int16_t>(scratch_.data(), n));
}

// ---- ready_: decoded samples waiting to be pulled ----

void PlayoutBuffer::ready_append(std::span<const std::int16_t> samples) {
    const std::size_t room = ready_.size() - ready_size_;
    const std::size_t n = std::min(samples.size(), room);  // never more than room, by PULL_PART
    for (std::size_t i = 0; i < n; ++i) ready_[(ready_head_ + ready_size_ + i) % ready_.size()] = samples[i];
    ready_size_ += n;
}

void PlayoutBuffer::ready_pop(std::span<std::int16_t> out) {
    const std::size_t n = std::min(out.size(), ready_size_);
    for (std::size_t i = 0; i < n; ++i) out[i] = ready_[(ready_head_ + i) % ready_.size()];
    ready_head_ = (ready_head_ + n) % ready_.size();
    ready_size_ -= n;
}

// What was decoded of a stream that ends now fades out instead of stopping dead.
void PlayoutBuffer::fade_out_ready() {
    const std::size_t length = std::min(ready_size_, FADE_IN_SAMPLES);
    for (std::size_t i = 0; i < ready_size_; ++i) {
        std::int16_t& s = ready_[(ready_head_ + i) % ready_.size()];
        const float gain = i >= length ? 0.0f : 1.0f - static_cast<float>(i) / static_cast<float>(length);
        s = static_cast<std::int16_t>(static_cast<float>(s) * gain);
    }
}

}  // namespace varnel
