// Whole sessions with the real binary, a private PulseAudio server (sine microphone, null
// speaker recorded from its monitor) and headless Chromium as the remote voice service.
// The binary runs inside a network namespace the test command creates (scripts/in-netns.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "subprocess.hpp"
#include "test_paths.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string binary() { return helper_binary(); }

// A private sound server for the whole suite, stopped by its PID at the end.
class PulseServer {
public:
    PulseServer() {
        dir_ = fs::temp_directory_path() / ("varnel-e2e-pulse-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string cmd = "bash " + source_dir() + "/scripts/pulse-server.sh start " + dir_.string() +
                                " --tone-hz 440 --mic-rate 44100 --mic-channels 2 >/dev/null";
        started_ = std::system(cmd.c_str()) == 0;
        std::ifstream env_file(dir_ / "env");
        std::string line;
        while (std::getline(env_file, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~PulseServer() {
        std::system(("bash " + source_dir() + "/scripts/pulse-server.sh stop " + dir_.string()).c_str());
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool started() const { return started_ && !env_.empty(); }
    const std::map<std::string, std::string>& env() const { return env_; }
    fs::path dir() const { return dir_; }

private:
    fs::path dir_;
    bool started_ = false;
    std::map<std::string, std::string> env_;
};

// The test peer: headless Chromium answering our offer, driven by JSON Lines.
class RemotePeer {
public:
    RemotePeer() : process_({"node", source_dir() + "/tests/remote/remote-peer.mjs"}) {}

    json command(json cmd, std::chrono::milliseconds timeout = 60s) {
        cmd["id"] = ++next_id_;
        process_.write(cmd.dump() + "\n");
        const int id = next_id_;
        auto line = process_.read_until(
            [&](const std::string& l) {
                auto j = json::parse(l, nullptr, false);
                if (!j.is_discarded()) events_.push_back(j);
                return !j.is_discarded() && j.contains("id") && j["id"] == id;
            },
            timeout);
        if (!line) return json{{"event", "timeout"}, {"stderr", process_.stderr_text()}};
        return json::parse(*line);
    }
    // Waits for an unsolicited event, e.g. {"event":"state","state":"connected"}.
    bool wait_event(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) {
        for (const auto& e : events_)
            if (pred(e)) return true;
        return process_.read_until(
                   [&](const std::string& l) {
                       auto j = json::parse(l, nullptr, false);
                       if (j.is_discarded()) return false;
                       events_.push_back(j);
                       return pred(j);
                   },
                   timeout)
            .has_value();
    }
    std::string stderr_text() { return process_.stderr_text(); }

private:
    Subprocess process_;
    int next_id_ = 0;
    std::vector<json> events_;
};

// The helper under test.
class Helper {
public:
    explicit Helper(std::map<std::string, std::string> env)
        : process_({binary()}, Subprocess::Options{std::move(env), false}) {}

    void send(const json& command) { process_.write(command.dump() + "\n"); }
    // The next event of the given type (earlier events are kept in events()).
    std::optional<json> expect(const std::string& type, std::chrono::milliseconds timeout) {
        auto line = process_.read_until(
            [&](const std::string& l) { return json::parse(l)["type"] == type; }, timeout);
        if (!line) return std::nullopt;
        return json::parse(*line);
    }
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& l : process_.stdout_lines()) out.push_back(json::parse(l));
        return out;
    }
    Subprocess& process() { return process_; }

private:
    Subprocess process_;
};

struct Analysis {
    double rms = 0.0;
    double freq_hz = 0.0;
};

// Level and zero-crossing frequency of 48 kHz mono 16-bit samples, over the span between
// the first and the last loud sample (the recorder starts and stops with silence).
Analysis analyse(const std::vector<std::int16_t>& samples) {
    Analysis a;
    const auto loud = [](std::int16_t s) { return s > 1000 || s < -1000; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    if (first >= last) return a;
    double sum = 0;
    std::size_t crossings = 0;
    for (auto it = first; it != last; ++it) {
        double x = *it / 32768.0;
        sum += x * x;
        if (it != first && (*(it - 1) < 0) != (*it < 0)) ++crossings;
    }
    const auto n = static_cast<double>(last - first);
    a.rms = std::sqrt(sum / n);
    a.freq_hz = static_cast<double>(crossings) / 2.0 / (n / 48000.0);
    return a;
}

class SessionEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pulse_ = new PulseServer(); }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pulse_->started()) << "private sound server did not start"; }

    // Runs offer -> answer through the test peer until "ready"; returns false on failure.
    void connect(Helper& helper, RemotePeer& remote, json answer_options = json::object()) {
        helper.send({{"type", "offer"}});
        auto offer = helper.expect("offer", 30s);
        ASSERT_TRUE(offer) << helper.process().stderr_text();
        json cmd = {{"cmd", "answer"}, {"sdp", (*offer)["sdp"]}, {"tone_hz", 660}, {"gain", 0.0}};
        cmd.update(answer_options);
        auto answer = remote.command(cmd);
        ASSERT_EQ(answer["event"], "answer") << answer.dump() << remote.stderr_text();
        helper.send({{"type", "answer"}, {"sdp", answer["sdp"]}});
        ASSERT_TRUE(helper.expect("ready", 30s)) << helper.process().stderr_text();
        auto phase = helper.process().read_line(5s);
        ASSERT_TRUE(phase);
        EXPECT_EQ(*phase, R"({"type":"phase","phase":"listening"})");
    }

    // Records what the helper plays on the speaker for `duration`.
    std::vector<std::int16_t> record_speaker(std::chrono::milliseconds duration) {
        const auto path = pulse_->dir() / "speaker.raw";
        {
            Subprocess rec({"sh", "-c",
                            "exec parec -d speaker.monitor --raw --format=s16le --channels=1 --rate=48000 "
                            "--latency-msec=10 > " + path.string()},
                           Subprocess::Options{pulse_->env(), false});
            std::this_thread::sleep_for(duration);  // recording length, not synchronisation
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<std::int16_t> samples;
        std::int16_t s;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
        return samples;
    }

    static void expect_clean_exit(Helper& helper, const std::string& reason) {
        auto closed = helper.expect("closed", 30s);
        ASSERT_TRUE(closed) << helper.process().stderr_text();
        EXPECT_EQ((*closed)["reason"], reason);
        EXPECT_FALSE(helper.process().read_line(5s)) << "\"closed\" is the last event";
        EXPECT_EQ(helper.process().wait(30s), 0);
        std::istringstream err(helper.process().stderr_text());
        for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("varnel-live: ", 0), 0u) << line;
    }

    static PulseServer* pulse_;
};

PulseServer* SessionEndToEnd::pulse_ = nullptr;

TEST_F(SessionEndToEnd, TwoWayCallWithMutePhaseAndServiceErrors) {
    RemotePeer remote;
    Helper helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));

    // The service hears our 440 Hz microphone.
    auto heard = remote.command({{"cmd", "analyse"}, {"ms", 1500}});
    ASSERT_EQ(heard["event"], "analysis") << heard.dump();
    EXPECT_GT(heard["rms"].get<double>(), 0.01) << heard.dump();
    EXPECT_NEAR(heard["freq_hz"].get<double>(), 440.0, 15.0) << heard.dump();

    // The service speaks: its 660 Hz voice plays on our speaker and the phase turns.
    remote.command({{"cmd", "gain"}, {"value", 0.3}});
    ASSERT_TRUE(helper.expect("phase", 10s).value_or(json{})["phase"] == "speaking");
    auto recorded = record_speaker(1500ms);
    if (const char* keep = std::getenv("VARNEL_E2E_KEEP_RECORDING")) {
        std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(recorded.data()),
                                                   static_cast<std::streamsize>(recorded.size() * 2));
    }
    auto played = analyse(recorded);
    EXPECT_GT(played.rms, 0.02);
    EXPECT_NEAR(played.freq_hz, 660.0, 20.0);
    remote.command({{"cmd", "gain"}, {"value", 0.0}});
    ASSERT_TRUE(helper.expect("phase", 10s).value_or(json{})["phase"] == "listening");

    // Muted: the service hears silence.
    helper.send({{"type", "mute"}, {"on", true}});
    remote.command({{"cmd", "analyse"}, {"ms", 300}});  // let the muted frames arrive
    auto muted = remote.command({{"cmd", "analyse"}, {"ms", 1000}});
    EXPECT_LT(muted["rms"].get<double>(), 0.002) << muted.dump();
    helper.send({{"type", "mute"}, {"on", false}});

    // The service's error messages on its events channel reach the parent.
    remote.command({{"cmd", "send"}, {"text", R"({"type":"response.done"})"}});
    remote.command({{"cmd", "send"}, {"text", R"({"type":"error","error":{"message":"rate limited"}})"}});
    auto dc_error = helper.expect("dc_error", 10s);
    ASSERT_TRUE(dc_error);
    EXPECT_EQ((*dc_error)["message"], "rate limited");

    // Levels flow every 100 ms.
    auto levels = helper.expect("levels", 5s);
    ASSERT_TRUE(levels);

    helper.send({{"type", "stop"}});
    expect_clean_exit(helper, "stop");
}

TEST_F(SessionEndToEnd, EndOfInputEndsCall) {
    RemotePeer remote;
    Helper helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    helper.process().close_stdin();
    expect_clean_exit(helper, "stdin_eof");
}

TEST_F(SessionEndToEnd, RemoteHangingUpEndsCall) {
    RemotePeer remote;
    Helper helper(pulse_->env());
    ASSERT_NO_FATAL_FAILURE(connect(helper, remote));
    const auto hung_up = std::chrono::steady_clock::now();
    remote.command({{"cmd", "close"}});
    expect_clean_exit(helper, "peer_closed");
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, 15s);
}

TEST_F(SessionEndToEnd, GarbageAnswerIsRejected) {
    Helper helper(pulse_->env());
    helper.send({{"type", "offer"}});
    ASSERT_TRUE(helper.expect("offer", 30s));
    helper.send({{"type", "answer"}, {"sdp", "this is not sdp"}});
    auto error = helper.expect("error", 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["message"].get<std::string>().rfind("answer rejected: ", 0), 0u) << error->dump();
    expect_clean_exit(helper, "answer_rejected");
}

TEST_F(SessionEndToEnd, NoSoundServerIsAnAudioError) {
    auto env = pulse_->env();
    env["PULSE_SERVER"] = "unix:" + (pulse_->dir() / "no-such-socket").string();
    Helper helper(env);
    helper.send({{"type", "offer"}});
    auto error = helper.expect("error", 30s);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["message"], "audio: no default input device (microphone)");
    expect_clean_exit(helper, "audio_error");
}

// Run inside a namespace without a usable interface (scripts/in-netns.sh --no-link).
TEST_F(SessionEndToEnd, NoUsableNetworkIsAnOfferError) {
    Helper helper(pulse_->env());
    const auto asked = std::chrono::steady_clock::now();
    helper.send({{"type", "offer"}});
    auto error = helper.expect("error", 30s);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["message"], "offer: ICE gathering timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 9500ms);
    expect_clean_exit(helper, "offer_error");
}

}  // namespace
}  // namespace varnel::testing
