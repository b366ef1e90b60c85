// The devices under a running call, end to end: the real binary in a call with headless
// Chromium as the remote voice service, on a private PulseAudio server of its own that the test
// kills and starts again at the same socket, gives new default devices, or freezes. The call
// goes on through all of it; the microphone and the speaker come back; the uplink keeps its
// pace; "stop" is answered in time whatever the sound server does.
// Runs inside a network namespace the test command creates (scripts/in-netns.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace varnel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double REMOTE_TONE_HZ = 660.0;

long long ms_since(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void report(const char* what, long long ms) {
    std::printf("[ figure   ] %s: %lld ms\n", what, ms);
    ::testing::Test::RecordProperty(what, std::to_string(ms));
}

// The remote's count of packets received from the helper, sampled on this side's clock.
struct PacketCount {
    Clock::time_point at;
    long packets = 0;
};

class DevicesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        pulse_.emplace(TONE_MICROPHONE);
        ASSERT_TRUE(pulse_->started()) << pulse_->error();
    }
    void TearDown() override {
        if (frozen_) ::kill(pulse_->pid(), SIGCONT);
    }

    // Offer, answer (the remote speaks a steady 660 Hz tone), "ready" and the first "phase".
    void connect() {
        helper_.emplace(pulse_->env());
        const Status up = helper_->connect(remote_, {{"tone_hz", REMOTE_TONE_HZ}, {"gain", 0.3}});
        ASSERT_TRUE(up) << up.error();
    }

    // Whether the remote hears the microphone's tone (near `hz`) in 150 ms of what it decodes.
    bool remote_hears(double hz) {
        auto heard = remote_.command({{"cmd", "analyse"}, {"ms", 150}});
        return heard.value("rms", 0.0) > 0.01 && std::abs(heard.value("freq_hz", 0.0) - hz) < 15.0;
    }

    bool hears_within(double hz, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (remote_hears(hz)) return true;
        }
        return false;
    }

    // Whether `monitor` of the sound server plays the remote's tone, in 150 ms recorded from now.
    bool speaker_plays(const std::string& monitor) {
        TimedRecorder recorder(monitor, pulse_->env());
        if (!recorder.started() || !recorder.wait_for_samples(7200, 10s)) return false;
        recorder.stop();
        const auto stats = analyse_tone(recorder.samples(), 0.01);
        return stats.loud_windows >= 10 && std::abs(stats.frequency - REMOTE_TONE_HZ) < 20.0;
    }

    PacketCount packets() {
        const auto asked = Clock::now();
        const long count = remote_.command({{"cmd", "stats"}}).value("packetsReceived", 0L);
        return PacketCount{asked + (Clock::now() - asked) / 2, count};
    }

    // Reads the helper's events (as a parent does) for `duration`, sampling the remote's count
    // of packets as often as it answers.
    std::vector<PacketCount> count_packets_for(std::chrono::milliseconds duration) {
        std::vector<PacketCount> counts;
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            counts.push_back(packets());
            helper_->pump_for(50ms);
        }
        return counts;
    }

    // The fewest packets the remote received in any stretch of at least 0.8 s and at most 1 s
    // between two samples, as packets per second.
    static double slowest_second(const std::vector<PacketCount>& counts) {
        double slowest = 1e9;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            std::optional<std::size_t> last;
            for (std::size_t j = i + 1; j < counts.size() && counts[j].at - counts[i].at <= 1s; ++j) last = j;
            if (!last || counts[*last].at - counts[i].at < 800ms) continue;
            const double seconds = std::chrono::duration<double>(counts[*last].at - counts[i].at).count();
            slowest = std::min(slowest, static_cast<double>(counts[*last].packets - counts[i].packets) / seconds);
        }
        return slowest;
    }

    // The events of a type so far: the message of each "error", the whole event of others.
    std::vector<std::string> events_of_type(const std::string& type) {
        std::vector<std::string> out;
        for (const auto& event : helper_->events()) {
            if (event["type"] != type) continue;
            out.push_back(type == "error" ? event["message"].get<std::string>() : event.dump());
        }
        return out;
    }

    void stop_and_expect_clean_exit() {
        EXPECT_THAT(events_of_type("closed"), ::testing::IsEmpty()) << "the call closed on its own";
        const Status stopped = helper_->stop();
        ASSERT_TRUE(stopped) << stopped.error();
        const Status diagnostics = helper_->check_diagnostics();
        EXPECT_TRUE(diagnostics) << diagnostics.error();
    }

    std::optional<PulseServer> pulse_;
    RemotePeer remote_;
    std::optional<HelperProcess> helper_;
    bool frozen_ = false;
};

// The sound server dies mid-call and a new one starts at the same socket, after 1 s and after
// 7 s. Meanwhile the remote keeps receiving the uplink's pace; once the server is back the
// remote hears the microphone again and the speaker plays the remote again, within 5 s. The
// parent hears of it only when the outage outlasts 5 s: one "error" per device, no "closed".
TEST_F(DevicesEndToEnd, TheSoundServerRestartsMidCall) {
    struct Case {
        std::chrono::milliseconds away;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {1000ms, {}},
        {7000ms, {"audio: the microphone is unavailable; retrying", "audio: the speaker is unavailable; retrying"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.away.count());
        if (!pulse_->started()) {
            ASSERT_TRUE(pulse_->start()) << pulse_->error();
        }
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(hears_within(440.0, 10s));

        pulse_->kill_now();
        const auto counts = count_packets_for(c.away);  // how long the server is away
        ASSERT_TRUE(pulse_->start()) << pulse_->error();
        const auto restarted = Clock::now();
        const double slowest = slowest_second(counts);
        std::printf("[ figure   ] server away %lld ms: the remote's slowest second held %.1f packets\n",
                    static_cast<long long>(c.away.count()), slowest);
        if (real_time()) {
            EXPECT_GE(slowest, 40.0) << "the uplink kept its pace while the server was away";
        }

        bool mic_back = false, speaker_back = false;
        while (ms_since(restarted) < 5000 && !(mic_back && speaker_back)) {
            if (!mic_back && remote_hears(440.0)) {
                mic_back = true;
                report(c.away == 1000ms ? "server restarted (1 s away) to the remote hearing the microphone"
                                        : "server restarted (7 s away) to the remote hearing the microphone",
                       ms_since(restarted));
            }
            if (!speaker_back && speaker_plays("speaker.monitor")) {
                speaker_back = true;
                report(c.away == 1000ms ? "server restarted (1 s away) to the speaker playing the remote"
                                        : "server restarted (7 s away) to the speaker playing the remote",
                       ms_since(restarted));
            }
        }
        EXPECT_TRUE(mic_back) << helper_->stderr_text();
        EXPECT_TRUE(speaker_back) << helper_->stderr_text();

        // The errors were written before the devices came back.
        EXPECT_THAT(events_of_type("error"), ::testing::UnorderedElementsAreArray(c.errors));
        EXPECT_THAT(events_of_type("closed"), ::testing::IsEmpty());
        const std::string err = helper_->stderr_text();
        EXPECT_NE(err.find("varnel-live: audio devices lost ("), std::string::npos) << err;
        for (const std::string device : {"microphone", "speaker"}) {
            const std::string back = "varnel-live: " + device + " back after ";
            const auto at = err.find(back);
            ASSERT_NE(at, std::string::npos) << err;
            std::printf("[ figure   ] server away %lld ms: the helper's %s was back %s\n",
                        static_cast<long long>(c.away.count()), device.c_str(),
                        err.substr(at + back.size(), err.find('\n', at) - at - back.size()).c_str());
        }
        ASSERT_NO_FATAL_FAILURE(stop_and_expect_clean_exit());
        helper_.reset();
    }
}

// New default devices mid-call (a headset plugged in: a new null sink and a remapped source,
// made the defaults). The microphone and the speaker follow them, and the remote never goes a
// second with fewer than 40 packets, although the new microphone takes about 2 s to deliver.
TEST_F(DevicesEndToEnd, TheDefaultDevicesChangeMidCall) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(hears_within(440.0, 10s));
    auto before = count_packets_for(1000ms);
    ASSERT_TRUE(pulse_->add_default_devices("headset", 880)) << pulse_->error();
    const auto changed = Clock::now();
    auto after = count_packets_for(5000ms);
    before.insert(before.end(), after.begin(), after.end());
    const double slowest = slowest_second(before);
    std::printf("[ figure   ] default devices changed: the remote's slowest second held %.1f packets\n", slowest);
    if (real_time()) {
        EXPECT_GE(slowest, 40.0);
    }

    EXPECT_TRUE(hears_within(880.0, 20s)) << "the remote never heard the new microphone";
    bool speaker_followed = false;
    while (!speaker_followed && ms_since(changed) < 20000) speaker_followed = speaker_plays("headset_speaker.monitor");
    EXPECT_TRUE(speaker_followed) << "the new speaker never played the remote";
    EXPECT_THAT(events_of_type("error"), ::testing::IsEmpty());
    ASSERT_NO_FATAL_FAILURE(stop_and_expect_clean_exit());
}

// The sound server frozen mid-call (SIGSTOP): "stop" is still answered with "closed" within
// 2 s, and the process exits.
TEST_F(DevicesEndToEnd, AFrozenSoundServerDoesNotHoldTheClose) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(hears_within(440.0, 10s));
    ASSERT_EQ(::kill(pulse_->pid(), SIGSTOP), 0);
    frozen_ = true;
    const auto asked = Clock::now();
    helper_->send({{"type", "stop"}});
    auto closed = helper_->expect("closed", 30s);
    const auto took = ms_since(asked);
    ASSERT_TRUE(closed) << closed.error();
    report("stop to closed with the sound server frozen", took);
    EXPECT_LT(took, 2000);
    EXPECT_EQ((*closed)["reason"], "stop");
    EXPECT_EQ(helper_->wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace varnel::testing
