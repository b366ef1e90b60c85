// PlayoutBuffer: remote RTP packets in, a steady stream of 48 kHz speaker samples out.
//
// In: insert() with each received packet (any order; duplicates, late and padding-only
// packets are dropped and counted). Out: pull(), which fills exactly the samples asked for:
// decoded audio, concealment of what is missing, comfort noise while the sender is in DTX, or
// silence while there is nothing to play. It never leaves a hole in the middle of audio that
// is there.
//
// How it plays:
// - Packets are held by RTP sequence number in a window of STORE_PACKETS and decoded in
//   order, each when the samples before it have been pulled; one that arrives late but before
//   its turn plays in its place.
// - A missing packet is rebuilt from the in-band FEC of the packet after it when that one is
//   here and carries FEC, else concealed (Concealer: the last pitch period carried on), and
//   the audio after it is blended in. When the buffer runs empty it conceals for up to
//   UNDERRUN_CONCEAL_MS, fading out over the last UNDERRUN_FADE_MS, then plays silence. The
//   position waits meanwhile, so a late packet (a stall that then delivers a bunch) plays
//   when it comes and nothing is lost; if a later packet comes first, what was concealed
//   stands for the lost ones before it.
// - A DTX packet (1 or 2 bytes) and the time the sender skips after it play as the decoder's
//   comfort noise: not concealment, not a gap, and not the remote's voice (pull() reports it
//   as not audible). Delay is added or taken out there first, where nobody hears it.
// - The delay: each refill knows when it will be heard (`now` plus `ahead`), and the buffer
//   measures, against the timeline of the JitterEstimator, how late what it holds will play:
//   up to the end of the newest packet held, a gap not counted (so what has not arrived never
//   looks like delay to take out), and at the next sample (a gap will be concealed in its
//   time). Filtered over LEVEL_FILTER_MS, these are held at the estimator's target: the first
//   more than ACCELERATE_ABOVE_MS above it and frames lose pitch periods (quiet frames as much
//   as needed) until it is within SHORTEN_TO_MS; the second below it by more than
//   EXPAND_BELOW_MS and frames gain periods until it is reached; further than SKIP_ABOVE_MS
//   above it whole packets go at once, joined by a short crossfade. On a steady stream the
//   measures do not move, whatever the device's block size, so nothing is stretched at all.
// - A new SSRC, or a jump in sequence number or timestamp, starts over cleanly: what was
//   decoded fades out, the new stream starts after the target delay.
//
// Single-threaded and clock-injected: the output callback owns it, passes the time of each
// call, and the network thread never touches it. All storage is allocated by create();
// insert() and pull() allocate nothing and never block.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/packet_queue.hpp"
#include "audio/playout/concealer.hpp"
#include "audio/playout/jitter_estimator.hpp"
#include "audio/playout_report.hpp"
#include "audio/rtp_packet.hpp"
#include "codec/opus_codec.hpp"
#include "util/result.hpp"

namespace varnel {

inline constexpr std::size_t STORE_PACKETS = 64;
inline constexpr double UNDERRUN_CONCEAL_MS = 100.0;
inline constexpr double UNDERRUN_FADE_MS = 20.0;
inline constexpr double LEVEL_FILTER_MS = 60.0;
inline constexpr double ACCELERATE_ABOVE_MS = 15.0;
inline constexpr double SHORTEN_TO_MS = 5.0;
inline constexpr double EXPAND_BELOW_MS = 5.0;
inline constexpr double SKIP_ABOVE_MS = 250.0;
// A sender in DTX that then sends nothing at all for this long has most likely stopped.
inline constexpr double COMFORT_NOISE_MAX_MS = 2000.0;
// Packets of at most this many bytes are DTX: no audio, the sender pauses.
inline constexpr std::size_t DTX_PACKET_BYTES = 2;

class PlayoutBuffer {
public:
    enum class State {
        Idle,     // nothing to play: silence until a stream has waited out the target delay
        Playing,  // decoding packets, concealing gaps, comfort noise in DTX
    };

    // Creates the Opus decoder and every buffer; fails only if the decoder cannot be made.
    static Result<PlayoutBuffer> create();

    void insert(const RtpPacket& packet);
    // Fills all of `out`, whose first sample is heard `ahead` after `now`, the time packets
    // were last taken in. True when any of it was the remote's audio or its concealment,
    // false when it was all silence or comfort noise.
    bool pull(std::span<std::int16_t> out, Instant now, std::chrono::nanoseconds ahead = {});

    State state() const { return state_; }
    double target_ms() const { return jitter_.target_ms(); }
    // The delay from expected arrival to playout of the next sample, when playing.
    double delay_ms(Instant now) const;
    const PlayoutTotals& totals() const { return totals_; }
    // Decode failures (a packet libopus refused); the packet's audio is concealed instead.
    std::uint64_t decode_failures() const { return decode_failures_; }
    int last_decode_error() const { return last_decode_error_; }

private:
    struct Slot {
        bool used = false;
        std::int64_t seq = 0;  // extended sequence number
        std::int64_t ts = 0;   // extended timestamp
        std::uint32_t samples = 0;
        std::uint16_t size = 0;
        std::array<std::uint8_t, MAX_RTP_PAYLOAD> payload{};
        std::span<const std::uint8_t> bytes() const { return {payload.data(), size}; }
        bool dtx() const { return size <= DTX_PACKET_BYTES; }
    };
    struct Arrival {
        Instant at;
        std::int64_t ts;
    };
    enum class Sound { Silence, Comfort, Audio };

    explicit PlayoutBuffer(Decoder decoder);

    void restart(std::uint32_t ssrc, bool new_sender);
    void account_arrivals();
    void note_pull(Instant now, std::size_t samples);
    Slot* find(std::int64_t seq);
    Slot* first_from(std::int64_t seq);

    // The delay measures, at the instant `at` the next sample in ready_ is heard.
    void measure(Instant at, std::size_t samples);
    double delay_of(std::int64_t ts, Instant at) const;
    double held_delay(Instant at) const;
    void adjust_measures(double ms);
    // How far a filtered measure is above the target.
    double excess_ms(double measure_ms) const;

    // Appends at least one sample to ready_ (or `need` samples of silence).
    void produce(std::size_t need, Instant at);
    void start_playing(const Slot& first);
    void play_packet(Slot& slot);
    // Shortens or lengthens one decoded frame in frame_ towards the target; returns its size.
    std::size_t stretch(std::size_t n);
    bool skip_ahead(double excess_ms);
    void conceal_gap(Slot& next, std::int64_t gap);
    void conceal_underrun(std::size_t need);
    void comfort(std::size_t n, bool advances);
    void fill_paused(Slot& next, std::int64_t gap, Instant at);
    void go_idle(std::size_t need);
    void append_concealment(std::span<std::int16_t> pcm);
    // Blends the start of frame_ in from what concealment would have played next.
    void blend_from_concealment(std::size_t n);
    DecodeResult decode(const Slot& slot, std::span<std::int16_t> out);

    void ready_append(std::span<const std::int16_t> samples, Sound sound);
    bool ready_pop(std::span<std::int16_t> out);
    void fade_out_ready();

    Decoder decoder_;
    JitterEstimator jitter_;
    Concealer concealer_;
    std::vector<Slot> slots_;  // STORE_PACKETS, indexed by seq % STORE_PACKETS
    std::vector<Arrival> arrivals_;
    std::size_t arrivals_count_ = 0;

    // The stream being received.
    bool have_stream_ = false;
    std::uint32_t ssrc_ = 0;
    std::int64_t highest_seq_ = 0;
    std::int64_t highest_ts_ = 0;
    std::uint32_t last_samples_ = 960;

    // The play position: the next packet to decode and the timestamp of its first sample.
    State state_ = State::Idle;
    bool have_position_ = false;
    std::int64_t next_seq_ = 0;
    std::int64_t next_ts_ = 0;
    std::size_t concealed_run_ = 0;  // samples concealed since the last decoded packet
    std::size_t underrun_run_ = 0;   // of those, concealed with nothing held: the position stayed
    bool fade_in_next_ = false;
    // DTX: the sender pauses; the decoder makes comfort noise (after a DTX packet) or, for
    // time a sender skipped without one, silence.
    bool comfort_ = false;
    bool comfort_from_decoder_ = false;
    std::size_t comfort_run_ = 0;

    // The delay measures, filtered, on the arrival clock without the timeline's base (so
    // the delay is the measure minus the base), and whether a correction is under way.
    bool have_measures_ = false;
    double held_ms_ = 0.0;      // up to the end of the newest packet held, gaps not counted
    double timeline_ms_ = 0.0;  // of the next sample to play
    bool shortening_ = false;
    bool lengthening_ = false;

    // Decoded samples not yet pulled: a circular buffer, and what kind of sound they are.
    std::vector<std::int16_t> ready_;
    std::size_t ready_head_ = 0;
    std::size_t ready_size_ = 0;
    std::uint64_t appended_ = 0;
    std::uint64_t popped_ = 0;
    std::uint64_t audible_until_ = 0;  // appended_ after the last stretch of the remote's audio
    std::vector<std::int16_t> frame_;    // one decoded packet, with room to stretch it
    std::vector<std::int16_t> scratch_;  // audio decoded only to be blended or dropped

    bool have_pull_ = false;
    Instant last_pull_at_{};
    std::size_t pulled_at_last_ = 0;

    PlayoutTotals totals_;
    std::uint64_t decode_failures_ = 0;
    int last_decode_error_ = 0;
};

}  // namespace varnel
