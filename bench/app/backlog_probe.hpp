// BacklogProbe: the session loop's clock with a look into the capture ring. The loop reads
// now_ms() once each time it takes the microphone's frames, before it takes them; at that
// moment the probe records how many microphone samples wait in the ring (the frames about to
// be taken included). Everything else is the system clock.
//
// Readings are appended on the loop's thread; read them only after the loop has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/loop_clock.hpp"
#include "audio/pipes.hpp"

namespace varnel::bench {

class BacklogProbe final : public LoopClock {
public:
    struct Reading {
        std::uint64_t at_ms = 0;  // now_ms of the tick
        std::size_t queued = 0;   // samples in the capture ring as the frame is taken
    };

    BacklogProbe(std::shared_ptr<CaptureRing> capture, std::size_t expected_ticks) : capture_(std::move(capture)) {
        readings_.reserve(expected_ticks);
    }

    std::uint64_t now_ms() override {
        const std::uint64_t now = system_.now_ms();
        readings_.push_back({now, capture_->available()});
        return now;
    }
    TimePoint now() override { return system_.now(); }
    void wait(Waker& waker, std::uint64_t seen, std::optional<TimePoint> deadline) override {
        system_.wait(waker, seen, deadline);
    }

    const std::vector<Reading>& readings() const { return readings_; }

private:
    SystemClock system_;
    std::shared_ptr<CaptureRing> capture_;
    std::vector<Reading> readings_;
};

}  // namespace varnel::bench
