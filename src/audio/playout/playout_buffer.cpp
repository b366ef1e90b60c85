#include "audio/playout/playout_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/playout/time_stretch.hpp"
#include "codec/opus_packet.hpp"

namespace varnel {

namespace {

constexpr std::size_t SAMPLES_PER_MS = 48;
// libopus makes comfort noise in whole steps of 2.5 ms.
constexpr std::size_t COMFORT_STEP = 120;
// While the buffer is empty, concealment and comfort noise are made 10 ms at a time.
constexpr std::size_t UNDERRUN_STEP = 480;
constexpr std::size_t UNDERRUN_CONCEAL_SAMPLES = static_cast<std::size_t>(UNDERRUN_CONCEAL_MS) * SAMPLES_PER_MS;
constexpr std::size_t UNDERRUN_FADE_SAMPLES = static_cast<std::size_t>(UNDERRUN_FADE_MS) * SAMPLES_PER_MS;
constexpr std::size_t COMFORT_NOISE_MAX_SAMPLES = static_cast<std::size_t>(COMFORT_NOISE_MAX_MS) * SAMPLES_PER_MS;
// Fade-in when audio starts after silence; crossfade where audio joins concealment or skips.
constexpr std::size_t FADE_IN_SAMPLES = 240;
constexpr std::size_t BLEND_SAMPLES = 240;
// Audio after concealment is blended in from it over this long.
constexpr std::size_t MERGE_SAMPLES = 960;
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
// Less missing than this is the sender's rounding, not audio: passed over.
constexpr std::int64_t MIN_GAP = 120;
// A pull that comes this much later than the audio pulled before it lasted: the output stood still.
constexpr auto STALL_SLACK = std::chrono::milliseconds(20);
// Longer pulls are served in parts, which bounds what ready_ ever holds.
constexpr std::size_t PULL_PART = 4800;
constexpr std::size_t READY_CAPACITY = 16384;
// Extended sequence numbers and timestamps start here, so they stay positive.
constexpr std::int64_t EXTENDED_ORIGIN = std::int64_t{1} << 32;

std::int64_t ms_to_samples(double ms) { return static_cast<std::int64_t>(std::lround(ms * SAMPLES_PER_MS)); }
double samples_to_ms(std::int64_t samples) { return static_cast<double>(samples) / SAMPLES_PER_MS; }
std::int64_t samples_to_us(std::int64_t samples) { return samples * 1000 / static_cast<std::int64_t>(SAMPLES_PER_MS); }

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

    // Every arrival says how late packets come, the one too late to play most of all.
    if (arrivals_count_ == arrivals_.size()) account_arrivals();
    arrivals_[arrivals_count_++] = Arrival{packet.arrival, ts};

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
        slot.used = false;
    }
    slot.used = true;
    slot.seq = seq;
    slot.ts = ts;
    slot.samples = static_cast<std::uint32_t>(samples.count());
    slot.size = packet.size;
    std::copy_n(packet.payload.begin(), packet.size, slot.payload.begin());
    if (seq > highest_seq_) {
        highest_seq_ = seq;
        highest_ts_ = ts;
        last_samples_ = slot.samples;
    }
}

// Forgets the stream: its packets, its timeline, the play position. What is decoded already
// fades out; a new sender also gets a fresh decoder.
void PlayoutBuffer::restart(std::uint32_t ssrc, bool new_sender) {
    if (have_stream_) ++totals_.restarts;
    for (Slot& slot : slots_) slot.used = false;
    arrivals_count_ = 0;
    jitter_.reset_timeline();
    if (new_sender) {
        decoder_.reset();
        concealer_.reset();
    }
    have_stream_ = false;
    ssrc_ = ssrc;
    have_position_ = false;
    concealed_run_ = 0;
    underrun_run_ = 0;
    comfort_ = false;
    have_measures_ = false;
    if (state_ == State::Playing) {
        fade_out_ready();
        state_ = State::Idle;
    }
}

void PlayoutBuffer::account_arrivals() {
    for (std::size_t i = 0; i < arrivals_count_; ++i) {
        jitter_.note_arrival(arrivals_[i].at, arrivals_[i].ts);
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
            last_pull_at_ + std::chrono::microseconds(samples_to_us(static_cast<std::int64_t>(pulled_at_last_)));
        if (now > expected + STALL_SLACK) jitter_.note_output_stall(expected, now);
    }
    if (!have_pull_ || now > last_pull_at_) {
        have_pull_ = true;
        last_pull_at_ = now;
        pulled_at_last_ = 0;
    }
    pulled_at_last_ += samples;
}

bool PlayoutBuffer::pull(std::span<std::int16_t> out, Instant now, std::chrono::nanoseconds ahead) {
    note_pull(now, out.size());
    const double ahead_ms = std::chrono::duration<double, std::milli>(ahead).count();
    jitter_.note_lead(ahead_ms + samples_to_ms(static_cast<std::int64_t>(std::min(out.size(), PULL_PART))));
    account_arrivals();
    Instant at = now + std::chrono::duration_cast<Instant::duration>(ahead);
    bool audible = false;
    while (!out.empty()) {
        const std::span<std::int16_t> part = out.first(std::min(out.size(), PULL_PART));
        measure(at, part.size());
        while (ready_size_ < part.size()) produce(part.size() - ready_size_, at);
        audible = ready_pop(part) || audible;
        at += std::chrono::microseconds(samples_to_us(static_cast<std::int64_t>(part.size())));
        out = out.subspan(part.size());
    }
    return audible;
}

double PlayoutBuffer::delay_of(std::int64_t ts, Instant at) const {
    const std::int64_t plays_us = JitterEstimator::to_us(at) + samples_to_us(static_cast<std::int64_t>(ready_size_));
    return static_cast<double>(plays_us - jitter_.expected_arrival_us(ts)) / 1000.0;
}

// How late the audio held plays: the end of the newest packet held, at the instant everything
// held before it has played, against when that end was due. Missing packets between are not
// counted, so what has not arrived never looks like delay to take out.
double PlayoutBuffer::held_delay(Instant at) const {
    const Slot* newest = nullptr;
    std::int64_t held = 0;
    for (const Slot& slot : slots_) {
        if (!slot.used || slot.seq < next_seq_) continue;
        held += slot.samples;
        if (!newest || slot.seq > newest->seq) newest = &slot;
    }
    if (!newest) return delay_of(next_ts_, at);
    const std::int64_t end_us = JitterEstimator::to_us(at) + samples_to_us(static_cast<std::int64_t>(ready_size_) + held);
    return static_cast<double>(end_us - jitter_.expected_arrival_us(newest->ts + newest->samples)) / 1000.0;
}

// Filtered apart from the timeline: when the timeline moves to a slower or faster path, the
// delays measured against it move with it at once.
void PlayoutBuffer::measure(Instant at, std::size_t samples) {
    if (state_ != State::Playing || !jitter_.has_timeline()) {
        have_measures_ = false;
        return;
    }
    const double base_ms = static_cast<double>(jitter_.expected_arrival_us(0)) / 1000.0;
    const double timeline = delay_of(next_ts_, at) + base_ms;
    const double held = held_delay(at) + base_ms;
    if (!have_measures_) {
        have_measures_ = true;
        timeline_ms_ = timeline;
        held_ms_ = held;
        return;
    }
    const double weight = std::min(1.0, samples_to_ms(static_cast<std::int64_t>(samples)) / LEVEL_FILTER_MS);
    timeline_ms_ += (timeline - timeline_ms_) * weight;
    held_ms_ += (held - held_ms_) * weight;
}

double PlayoutBuffer::excess_ms(double measure_ms) const {
    return measure_ms - static_cast<double>(jitter_.expected_arrival_us(0)) / 1000.0 - jitter_.target_ms();
}

// Audio taken out or put in moves the delay at once; the filter need not find that out.
void PlayoutBuffer::adjust_measures(double ms) {
    timeline_ms_ += ms;
    held_ms_ += ms;
}

double PlayoutBuffer::delay_ms(Instant now) const {
    if (state_ != State::Playing || !jitter_.has_timeline()) return 0.0;
    return delay_of(next_ts_, now);
}

void PlayoutBuffer::produce(std::size_t need, Instant at) {
    if (state_ == State::Idle) {
        const Slot* first = first_from(have_position_ ? next_seq_ : std::numeric_limits<std::int64_t>::min());
        // A stream starts once its first packet has waited out the target delay.
        if (first == nullptr || !jitter_.has_timeline() || delay_of(first->ts, at) < jitter_.target_ms()) {
            const std::size_t n = std::min(need, scratch_.size());
            std::fill_n(scratch_.begin(), n, std::int16_t{0});
            ready_append(std::span<const std::int16_t>(scratch_.data(), n), Sound::Silence);
            return;
        }
        start_playing(*first);
        measure(at, 0);
    }

    Slot* next = first_from(next_seq_);
    if (next == nullptr) {
        if (!comfort_) {
            conceal_underrun(need);
        } else if (comfort_run_ >= COMFORT_NOISE_MAX_SAMPLES) {
            go_idle(need);
        } else {
            comfort(UNDERRUN_STEP, true);  // the pause goes on
        }
        return;
    }
    const std::int64_t gap = next->ts - next_ts_;
    if (next->seq == next_seq_ && gap <= 0) {
        if (comfort_) {
            // Out of a pause: comfort noise first if the delay is short, where nobody hears it.
            const double deficit = jitter_.target_ms() - delay_of(next->ts, at);
            if (deficit > EXPAND_BELOW_MS) {
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(ms_to_samples(deficit), UNDERRUN_STEP));
                comfort(n, false);
                totals_.expanded += n;
                adjust_measures(samples_to_ms(static_cast<std::int64_t>(n)));
                return;
            }
        }
        if (have_measures_ && excess_ms(held_ms_) > SKIP_ABOVE_MS && skip_ahead(excess_ms(held_ms_))) {
            return;
        }
        play_packet(*next);
        return;
    }
    if (next->seq == next_seq_) {
        fill_paused(*next, gap, at);
        return;
    }
    if (underrun_run_ > 0) {
        // What was concealed while nothing was here stands for the packets that turn out to
        // be lost (a later one came first), as far as it goes: their time is not played twice.
        const std::int64_t missing = next->seq - next_seq_;
        const std::int64_t credit = std::min<std::int64_t>(static_cast<std::int64_t>(underrun_run_), gap);
        next_seq_ += std::min(missing, credit / std::max<std::int64_t>(gap / missing, 1));
        next_ts_ += credit;
        underrun_run_ = 0;
        return;
    }
    if (gap < MIN_GAP) {
        totals_.skipped += static_cast<std::uint64_t>(std::max<std::int64_t>(gap, 0));
        next_seq_ = next->seq;
        next_ts_ = next->ts;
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
    underrun_run_ = 0;
    fade_in_next_ = true;
    comfort_ = false;
    comfort_run_ = 0;
    have_measures_ = false;
    shortening_ = false;
    lengthening_ = false;
}

DecodeResult PlayoutBuffer::decode(const Slot& slot, std::span<std::int16_t> out) {
    const DecodeResult r = decoder_.decode_into(slot.bytes(), out);
    if (!r) {
        ++decode_failures_;
        last_decode_error_ = r.code();
    }
    return r;
}

void PlayoutBuffer::play_packet(Slot& slot) {
    const DecodeResult r = decode(slot, std::span<std::int16_t>(frame_.data(), MAX_PACKET_SAMPLES));
    const bool dtx = slot.dtx();
    next_seq_ = slot.seq + 1;
    next_ts_ = slot.ts + slot.samples;
    slot.used = false;
    comfort_run_ = 0;
    underrun_run_ = 0;
    if (!r) {
        // libopus refused a packet whose header looked fine: its time is concealed instead.
        const std::span<std::int16_t> pcm(frame_.data(), std::min<std::size_t>(slot.samples, MAX_PACKET_SAMPLES));
        concealer_.conceal(pcm);
        totals_.concealed += pcm.size();
        append_concealment(pcm);
        return;
    }
    std::size_t n = r.count();
    Sound sound = Sound::Audio;
    if (dtx) {
        // The sender pauses: what the decoder makes of it is comfort noise, and so is what
        // it makes for the time the sender then skips.
        comfort_ = true;
        comfort_from_decoder_ = true;
        sound = Sound::Comfort;
        totals_.comfort_noise += n;
    } else {
        totals_.decoded += n;
        // In a pause the sender still codes a frame of its background now and then.
        if (comfort_ && rms_of(std::span<const std::int16_t>(frame_.data(), n)) < QUIET_RMS) {
            sound = Sound::Comfort;
        } else {
            comfort_ = false;
        }
    }
    n = stretch(n);
    if (concealed_run_ > 0) {
        blend_from_concealment(n);
    } else if (fade_in_next_) {
        fade_in(std::span<std::int16_t>(frame_.data(), n), FADE_IN_SAMPLES);
    }
    fade_in_next_ = false;
    concealed_run_ = 0;
    if (n == 0) return;
    const std::span<const std::int16_t> pcm(frame_.data(), n);
    concealer_.note_played(pcm);
    ready_append(pcm, sound);
}

// Shortens or lengthens the decoded frame in frame_[0, n) towards the target: by a pitch
// period where one matches, by as much as needed where the frame is quiet.
std::size_t PlayoutBuffer::stretch(std::size_t n) {
    if (!have_measures_ || n < MIN_STRETCH_FRAME) return n;
    const double excess = excess_ms(held_ms_);
    const double short_by = -excess_ms(timeline_ms_);
    shortening_ = shortening_ ? excess > SHORTEN_TO_MS : excess > ACCELERATE_ABOVE_MS;
    lengthening_ = !shortening_ && (lengthening_ ? short_by > 0.0 : short_by > EXPAND_BELOW_MS);
    const std::span<std::int16_t> pcm(frame_.data(), n);
    if (shortening_) {
        const auto want = static_cast<std::size_t>(std::max<std::int64_t>(ms_to_samples(excess), 0));
        std::size_t cut = 0;
        if (rms_of(pcm) < QUIET_RMS) {
            cut = want >= n ? n : std::min(want, n / 2);
        } else if (const PeriodMatch m = find_period(pcm); m.lag > 0 && m.correlation >= ACCELERATE_MATCH) {
            cut = m.lag;
        }
        if (cut == n) {
            n = 0;
        } else if (cut > 0) {
            n = remove_period(pcm, cut);
        }
        totals_.accelerated += cut;
        adjust_measures(-samples_to_ms(static_cast<std::int64_t>(cut)));
    } else if (lengthening_) {
        const auto deficit = static_cast<std::size_t>(std::max<std::int64_t>(ms_to_samples(short_by), 1));
        std::size_t added = 0;
        if (rms_of(pcm) < QUIET_RMS) {
            added = std::min({deficit, n / 2, MAX_PERIOD_SAMPLES});
        } else if (const PeriodMatch m = find_period(pcm); m.lag > 0 && m.correlation >= EXPAND_MATCH) {
            added = m.lag;
        }
        if (added > 0) n = insert_period(frame_, n, added);
        totals_.expanded += added;
        adjust_measures(samples_to_ms(static_cast<std::int64_t>(added)));
    }
    return n;
}

// The start of frame_[0, n) joins what concealment would have played next, as it would have
// been heard (the concealment's own fade included), instead of stepping from it. A decoder
// that skipped the lost packet needs its first frame to find its level again (Opus's SILK
// layer goes on from the gains of the packet before the gap), so after a short concealment
// the whole frame is blended in; after one long enough to fade, the audio just fades in.
void PlayoutBuffer::blend_from_concealment(std::size_t n) {
    const std::size_t fade_from = UNDERRUN_CONCEAL_SAMPLES - UNDERRUN_FADE_SAMPLES;
    const std::size_t length = std::min(n, concealed_run_ < fade_from ? MERGE_SAMPLES : FADE_IN_SAMPLES);
    const std::span<std::int16_t> from(scratch_.data(), length);
    concealer_.continuation(from);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t at = concealed_run_ + i;
        if (at < fade_from) continue;
        const float gain = at >= UNDERRUN_CONCEAL_SAMPLES
                               ? 0.0f
                               : 1.0f - static_cast<float>(at - fade_from) / static_cast<float>(UNDERRUN_FADE_SAMPLES);
        from[i] = static_cast<std::int16_t>(static_cast<float>(from[i]) * gain);
    }
    crossfade(std::span<std::int16_t>(frame_.data(), n), from, length);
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
        slot.used = false;
    }
    totals_.skipped += static_cast<std::uint64_t>(removable);
    adjust_measures(-samples_to_ms(removable));
    Slot& landing = *find(next_seq_);
    const DecodeResult r = decode(landing, std::span<std::int16_t>(frame_.data(), MAX_PACKET_SAMPLES));
    next_seq_ = landing.seq + 1;
    next_ts_ = landing.ts + landing.samples;
    landing.used = false;
    if (!r) {
        const std::span<std::int16_t> pcm(frame_.data(), std::min<std::size_t>(landing.samples, MAX_PACKET_SAMPLES));
        concealer_.conceal(pcm);
        totals_.concealed += pcm.size();
        append_concealment(pcm);
        return true;
    }
    totals_.decoded += r.count();
    const std::span<std::int16_t> pcm(frame_.data(), r.count());
    crossfade(pcm, std::span<const std::int16_t>(scratch_.data(), blend), BLEND_SAMPLES);
    concealed_run_ = 0;
    concealer_.note_played(pcm);
    ready_append(pcm, landing.dtx() ? Sound::Comfort : Sound::Audio);
    return true;
}

// One lost packet's audio: rebuilt from the in-band FEC of the packet right after it when that
// one carries it, else concealed.
void PlayoutBuffer::conceal_gap(Slot& next, std::int64_t gap) {
    const std::int64_t missing = next.seq - next_seq_;
    const auto unit = static_cast<std::size_t>(
        std::clamp<std::int64_t>(gap / missing, 1, static_cast<std::int64_t>(MAX_PACKET_SAMPLES)));
    const std::span<std::int16_t> pcm(frame_.data(), unit);
    next_ts_ += static_cast<std::int64_t>(unit);
    ++next_seq_;
    comfort_run_ = 0;
    underrun_run_ = 0;
    if (missing == 1 && gap == static_cast<std::int64_t>(next.samples) && carries_fec(next.bytes())) {
        if (const DecodeResult r = decoder_.recover_into(next.bytes(), pcm); r && r.count() == unit) {
            totals_.recovered += unit;
            if (concealed_run_ > 0) blend_from_concealment(unit);
            concealed_run_ = 0;
            concealer_.note_played(pcm);
            ready_append(pcm, comfort_ ? Sound::Comfort : Sound::Audio);
            return;
        }
    }
    if (concealed_run_ == 0) ++totals_.underruns;
    concealer_.conceal(pcm);
    totals_.concealed += unit;
    append_concealment(pcm);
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
    concealer_.conceal(pcm);
    totals_.concealed += UNDERRUN_STEP;
    underrun_run_ += UNDERRUN_STEP;
    append_concealment(pcm);
}

// `n` samples of a pause: the decoder's comfort noise after a DTX packet; otherwise what was
// played fading out over the first of them, then silence. `advances`: the pause is the
// sender's (its timestamps skip it), not delay the buffer adds.
void PlayoutBuffer::comfort(std::size_t n, bool advances) {
    const std::span<std::int16_t> pcm(frame_.data(), n);
    if (comfort_from_decoder_) {
        const std::size_t coded = std::max(n / COMFORT_STEP, std::size_t{1}) * COMFORT_STEP;
        const DecodeResult r = decoder_.conceal_into(std::span<std::int16_t>(frame_.data(), coded));
        if (!r) std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
    } else {
        if (comfort_run_ == 0) {
            concealer_.conceal(pcm);
            for (std::size_t i = 0; i < n; ++i) {
                pcm[i] = static_cast<std::int16_t>(static_cast<float>(pcm[i]) *
                                                   (1.0f - static_cast<float>(i) / static_cast<float>(n)));
            }
        } else {
            std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
        }
        fade_in_next_ = true;  // what comes after the silence starts softly
    }
    if (advances) next_ts_ += static_cast<std::int64_t>(n);
    comfort_run_ += n;
    totals_.comfort_noise += n;
    ready_append(pcm, Sound::Comfort);
}

// The sender skipped time before `next` (its numbering goes on): a DTX pause, or a pause of
// its own. It plays as a pause, as long as brings `next` to the target delay: what is too
// much is left out, what is too little is added when `next` is due.
void PlayoutBuffer::fill_paused(Slot& next, std::int64_t gap, Instant at) {
    if (!comfort_) {
        comfort_ = true;
        comfort_from_decoder_ = false;
        comfort_run_ = 0;
    }
    // Comfort noise played first delays `next` by as much.
    const std::int64_t want = ms_to_samples(jitter_.target_ms() - delay_of(next.ts, at));
    const std::int64_t cut = gap - std::clamp<std::int64_t>(want, 0, gap);
    if (cut >= MIN_GAP) {
        // Left out: the delay it would add is not wanted.
        next_ts_ += cut;
        totals_.accelerated += static_cast<std::uint64_t>(cut);
        adjust_measures(-samples_to_ms(cut));
        return;
    }
    if (gap < MIN_GAP) {
        next_ts_ = next.ts;
        return;
    }
    comfort(static_cast<std::size_t>(std::min<std::int64_t>(gap, UNDERRUN_STEP)), true);
}

// The stream went quiet: silence from here until a packet has waited out the target.
void PlayoutBuffer::go_idle(std::size_t need) {
    state_ = State::Idle;
    concealed_run_ = 0;
    underrun_run_ = 0;
    comfort_ = false;
    comfort_run_ = 0;
    have_measures_ = false;
    fade_in_next_ = true;
    const std::size_t n = std::min(need, scratch_.size());
    std::fill_n(scratch_.begin(), n, std::int16_t{0});
    ready_append(std::span<const std::int16_t>(scratch_.data(), n), Sound::Silence);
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
    ready_append(pcm, comfort_ ? Sound::Comfort : Sound::Audio);
}

// ---- ready_: decoded samples waiting to be pulled ----

void PlayoutBuffer::ready_append(std::span<const std::int16_t> samples, Sound sound) {
    const std::size_t room = ready_.size() - ready_size_;
    const std::size_t n = std::min(samples.size(), room);  // never more than room, by PULL_PART
    for (std::size_t i = 0; i < n; ++i) ready_[(ready_head_ + ready_size_ + i) % ready_.size()] = samples[i];
    ready_size_ += n;
    appended_ += n;
    if (sound == Sound::Audio) audible_until_ = appended_;
}

bool PlayoutBuffer::ready_pop(std::span<std::int16_t> out) {
    const std::size_t n = std::min(out.size(), ready_size_);
    for (std::size_t i = 0; i < n; ++i) out[i] = ready_[(ready_head_ + i) % ready_.size()];
    ready_head_ = (ready_head_ + n) % ready_.size();
    ready_size_ -= n;
    const bool audible = n > 0 && popped_ < audible_until_;
    popped_ += n;
    return audible;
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
