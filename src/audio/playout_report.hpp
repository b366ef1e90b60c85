// PlayoutReport: what the speaker's playout buffer did, on its way from the output callback to
// whoever writes it down.
//
// In: publish() and note_decode_failure() from the output callback (PlaybackCallback::report),
// once per callback: relaxed atomic stores, no lock, no allocation. Out: totals(),
// decode_failures() and last_decode_error() from any thread; the peer's own thread turns them
// into the decode-failure lines and the end-of-track summary on standard error. Each figure is
// read whole, but a reader may see a publish half done (some figures from one callback, the
// rest from the one before), which is fine for diagnostics. It carries nothing back to the
// network side: received packets travel the other way, in the PlaybackQueue.
#pragma once

#include <atomic>
#include <cstdint>

namespace varnel {

// The playout buffer's running totals, in 48 kHz samples unless named otherwise.
struct PlayoutTotals {
    std::uint64_t decoded = 0;      // audio decoded from packets
    std::uint64_t concealed = 0;    // packet loss concealment played
    std::uint64_t recovered = 0;    // lost audio rebuilt from the next packet's in-band FEC
    std::uint64_t accelerated = 0;  // taken out to bring the delay down
    std::uint64_t expanded = 0;     // added to bring the delay up
    std::uint64_t skipped = 0;      // not played at all: skipped ahead or lost past its time
    std::uint64_t late_packets = 0;       // arrived after their audio was due; dropped
    std::uint64_t duplicate_packets = 0;  // already held; dropped
    std::uint64_t restarts = 0;           // new sender (SSRC) or a jump in its numbering
    std::uint64_t underruns = 0;          // times the next packet was not there in time
    std::uint64_t comfort_noise = 0;      // played for a sender's DTX pause: comfort noise or silence
    // Not totals: the target delay and the delay (expected arrival to playout) last seen.
    std::int64_t target_us = 0;
    std::int64_t delay_us = 0;
};

class PlayoutReport {
public:
    // Output-callback side.
    void publish(const PlayoutTotals& totals);
    void note_decode_failure(int code) {
        last_decode_error_.store(code, std::memory_order_relaxed);
        decode_failures_.fetch_add(1, std::memory_order_relaxed);
    }

    // Any thread.
    PlayoutTotals totals() const;
    std::uint64_t decode_failures() const { return decode_failures_.load(std::memory_order_relaxed); }
    int last_decode_error() const { return last_decode_error_.load(std::memory_order_relaxed); }

private:
    struct AtomicTotals {
        std::atomic<std::uint64_t> decoded{0}, concealed{0}, recovered{0}, accelerated{0}, expanded{0},
            skipped{0}, late_packets{0}, duplicate_packets{0}, restarts{0}, underruns{0}, comfort_noise{0};
        std::atomic<std::int64_t> target_us{0}, delay_us{0};
    };
    template <class F>
    static void for_each_total(F&& f);

    AtomicTotals totals_;
    std::atomic<std::uint64_t> decode_failures_{0};
    std::atomic<int> last_decode_error_{0};
};

}  // namespace varnel
