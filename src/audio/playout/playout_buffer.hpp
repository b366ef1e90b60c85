// PlayoutBuffer: remote RTP packets in, a steady stream of 48 kHz speaker samples out.
//
// In: insert() with each received packet (any order; duplicates, late and padding-only
// packets are dropped and counted). Out: pull(), which fills exactly the samples asked for
// at the given instant: decoded audio, concealment of what is missing, or silence while there
// is nothing to play. It never leaves a hole in the middle of audio that is there.
//
// How it plays:
// - Packets are held by RTP sequence number in a window of STORE_PACKETS and decoded in
//   order, each when the samples before it have been pulled.
// - A missing packet is concealed when its audio is due: from the in-band FEC of the packet
//   after it when that one is already here, else by Opus packet loss concealment. When the
//   buffer runs empty it conceals for up to UNDERRUN_CONCEAL_MS, fading out over the last
//   UNDERRUN_FADE_MS, then plays silence; the next packet starts again with a short fade-in.
// - The delay (a packet's expected arrival to its playout) is held at the target of the
//   JitterEstimator. Above it by more than ACCELERATE_ABOVE_MS a frame loses a pitch period
//   (a quiet frame loses as much as needed, up to all of it); below it by more than
//   EXPAND_BELOW_MS a frame gains one. So after a burst, a stall or through clock drift the
//   delay goes back to target within about a second, and further than SKIP_ABOVE_MS above it
//   whole packets are skipped at once, joined by a short crossfade.
// - A new SSRC, or a jump in sequence number or timestamp, starts over cleanly: what was
//   decoded fades out, the new stream starts after the target delay.
//
// Single-threaded and clock-injected: the output callback owns it, passes the time of each
// call, and the network thread never touches it. All storage is allocated by create();
// insert() and pull() allocate nothing and never block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/playout/jitter_estimator.hpp"
#include "audio/packet_queue.hpp"
#include "audio/rtp_packet.hpp"
#include "codec/opus_codec.hpp"
#include "util/result.hpp"

namespace varnel {

inline constexpr std::size_t STORE_PACKETS = 64;
inline constexpr double UNDERRUN_CONCEAL_MS = 100.0;
inline constexpr double UNDERRUN_FADE_MS = 20.0;
inline constexpr double ACCELERATE_ABOVE_MS = 5.0;
inline constexpr double EXPAND_BELOW_MS = 5.0;
inline constexpr double SKIP_ABOVE_MS = 250.0;

class PlayoutBuffer {
public:
    enum class State {
        Idle,     // nothing to play: silence until a stream has waited out the target delay
        Playing,  // decoding packets, concealing gaps
    };

    // Creates the Opus decoder and every buffer; fails only if the decoder cannot be made.
    static Result<PlayoutBuffer> create();

    void insert(const RtpPacket& packet);
    // Fills all of `out`. True when any of it was the remote's audio or its concealment,
    // false when it was all silence.
    bool pull(std::span<std::int16_t> out, Instant now);

    State state() const { return state_; }
    double target_ms() const { return jitter_.target_ms(); }
    // The current delay from expected arrival to playout, when playing.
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
        Instant arrival{};
        std::uint16_t size = 0;
        std::array<std::uint8_t, MAX_RTP_PAYLOAD> payload{};
        std::span<const std::uint8_t> bytes() const { return {payload.data(), size}; }
    };
    struct Arrival {
        Instant at;
        std::int64_t ts;
        std::uint32_t samples;
    };

    explicit PlayoutBuffer(Decoder decoder);

    void restart(std::uint32_t ssrc, bool new_sender);
    void account_arrivals();
    void note_pull(Instant now, std::size_t samples);
    Slot* find(std::int64_t seq);
    Slot* first_from(std::int64_t seq);
    void release(Slot& slot);

    // Appends at least one sample to ready_ (or `need` samples of silence).
    void produce(std::size_t need, Instant now);
    void start_playing(const Slot& first);
    // Decodes `slot`, stretched by the excess, or blended in from `blend_from` when given.
    void play_packet(Slot& slot, double excess_ms, std::span<const std::int16_t> blend_from);
    bool skip_ahead(double excess_ms);
    void conceal_gap(Slot& next, std::int64_t gap);
    void conceal_underrun(std::size_t need);
    void go_idle(std::size_t need);
    void append_concealment(std::span<std::int16_t> pcm);
    DecodeResult decode(const Slot& slot, std::span<std::int16_t> out);
    // Delay of the next sample to decode: its playout instant minus its expected arrival.
    double delay_of(std::int64_t ts, Instant now) const;

    void ready_append(std::span<const std::int16_t> samples);
    void ready_pop(std::span<std::int16_t> out);
    void fade_out_ready();

    Decoder decoder_;
    JitterEstimator jitter_;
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
    bool fade_in_next_ = false;

    // Decoded samples not yet pulled: a circular buffer.
    std::vector<std::int16_t> ready_;
    std::size_t ready_head_ = 0;
    std::size_t ready_size_ = 0;
    std::vector<std::int16_t> frame_;     // one decoded packet, with room to stretch it
    std::vector<std::int16_t> scratch_;   // audio decoded only to be blended or dropped

    bool have_pull_ = false;
    Instant last_pull_at_{};
    std::size_t pulled_at_last_ = 0;

    PlayoutTotals totals_;
    std::uint64_t decode_failures_ = 0;
    int last_decode_error_ = 0;
};

}  // namespace varnel
