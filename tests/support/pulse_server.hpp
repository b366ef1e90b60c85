// PulseServer: a private PulseAudio server for a test or benchmark, run by
// scripts/pulse-server.sh in a fresh folder under /tmp: a sine microphone and a null speaker
// whose monitor can be recorded.
//
// The constructor starts it and reads the variables a client needs (PULSE_SERVER and friends,
// written by the script to <dir>/env). env() hands them to a child process;
// set_environment() sets them in this process, so that every later client here, cubeb
// included, talks to this server and no other. stop() and the destructor stop it by its PID;
// the destructor then removes the folder (kept when the start failed: it holds the log).
// start() runs a new server in the same folder, at the same socket, as a desktop's sound
// server comes back after a crash or an update (clients that connect again by PULSE_SERVER
// find it there); restart() is stop() and start().
// add_default_devices() gives it a new default speaker and microphone, as a headset
// plugged in does.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace varnel::testing {

class PulseServer {
public:
    // options: extra pulse-server.sh start options, e.g. {"--mic-rate", "48000"}; none for the
    // script's defaults (440 Hz microphone at 44.1 kHz stereo, 48 kHz stereo speaker).
    explicit PulseServer(const std::vector<std::string>& options = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool started() const { return started_; }
    // Why the server did not start.
    const std::string& error() const { return error_; }
    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    // The variables a client needs, e.g. PULSE_SERVER, PULSE_SPEAKER_MONITOR.
    const std::map<std::string, std::string>& env() const { return env_; }
    std::string env(const std::string& key) const;
    void set_environment() const;

    // Stops the server by its PID; a server already gone is fine.
    void stop();
    // The server dies at once, as in a crash.
    void kill_now() const;
    // A new server in the same folder and at the same socket, with the same options, once the
    // old one is gone (a new PID: pid() and env() follow); false, with error(), when it did
    // not start.
    bool start();
    // stop(), then start().
    bool restart();
    // Loads a null sink `<name>_speaker` and a microphone `<name>_mic` (a sine of tone_hz at
    // 48 kHz stereo, presented as a remapped source) and makes them the defaults; false when a
    // step failed.
    bool add_default_devices(const std::string& name, int tone_hz);

private:
    std::vector<std::string> options_;
    std::filesystem::path dir_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string error_;
};

}  // namespace varnel::testing
