// Doorbell: wakes one waiting thread. Ringing never blocks, allocates or takes a lock, and is
// async-signal-safe, so an audio callback or a signal handler may ring. Built on a pipe whose
// ends never block: rings while nobody waits add up to one wake-up.
#pragma once

namespace varnel {

class Doorbell {
public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // False when the pipe could not be made; ring() then does nothing and wait() returns at
    // its time-out.
    bool valid() const { return read_fd_ >= 0; }

    // Any thread, signal handlers included.
    void ring() noexcept;

    // The one waiting thread: returns true once the bell has rung since the last wait, false
    // after timeout_ms (a negative time-out waits for a ring however long it takes).
    bool wait(int timeout_ms);

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace varnel
