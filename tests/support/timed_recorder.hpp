// TimedRecorder: records a sound server's source (a microphone, a speaker's monitor) as
// 48 kHz mono 16-bit samples and dates every sample on the wall clock, so that what a
// recording shows can be compared with timestamps other processes took (CLOCK_REALTIME,
// milliseconds since the Unix epoch). The one recorder of the tests and benchmarks: a test
// waits on the recording itself (wait_for_samples) rather than on the clock.
//
// A `parec` child (10 ms fragments; this process's environment plus `env`, e.g. a private
// server's PULSE_* variables) writes into a pipe;
// a reader thread appends what arrives and notes, for each read, the wall time and how many
// samples had arrived by then. A read is late by whatever delayed parec or the reader, so
// a single stamp dates its samples late by a varying amount; wall_ms() dates a sample by the
// smallest lag (stamp minus the sample's time on the recording's own clock) among the reads
// in the ENVELOPE_MS after it. The window looks forward only: a stall before the sample,
// which the sound server's own delivery then shows, is not hidden by earlier prompt reads.
//
// Started by the constructor, ended by stop() or the destructor (SIGTERM to parec's PID).
// samples(), wait_for_samples() and the dating functions may be called from one other thread
// at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

class TimedRecorder {
public:
    static constexpr double RATE_HZ = 48000.0;
    static constexpr double ENVELOPE_MS = 200.0;

    // device: a source name, e.g. "mic" or "speaker.monitor"; env: added to this process's
    // environment for parec.
    explicit TimedRecorder(std::string device, const std::map<std::string, std::string>& env = {});
    ~TimedRecorder();
    TimedRecorder(const TimedRecorder&) = delete;
    TimedRecorder& operator=(const TimedRecorder&) = delete;

    // False when parec could not be started.
    bool started() const { return pid_ > 0; }
    // Ends the recording: parec is stopped and everything it wrote is read.
    void stop();

    std::vector<std::int16_t> samples() const;
    std::size_t size() const;
    // True once at least `count` samples are recorded; false at the deadline or when the
    // recording ended short of them.
    bool wait_for_samples(std::size_t count, std::chrono::milliseconds timeout) const;
    // When sample `index` was recorded, in wall-clock ms; nullopt before any read covers it.
    std::optional<double> wall_ms(std::size_t index) const;
    // The first sample recorded at or after `wall_ms` (size() when none is yet).
    std::size_t index_at(double wall_ms) const;

private:
    struct Read {
        std::size_t end = 0;  // samples recorded once this read was done
        double lag_ms = 0.0;  // its wall time minus the time of sample `end` on the recording's clock
    };

    void read_loop();
    std::optional<double> wall_ms_locked(std::size_t index) const;

    std::string device_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    bool ended_ = false;
    std::vector<std::int16_t> samples_;
    std::vector<Read> reads_;
};

// Milliseconds since the Unix epoch, CLOCK_REALTIME.
double wall_clock_ms();

}  // namespace varnel::testing
