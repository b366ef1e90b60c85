// The real session loop driven through its channels, with a virtual clock, a fake audio
// backend and a fake peer; the encoder, the gate, the rings and the level cell are real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>

#include "app/capture_reader.hpp"
#include "app/expected_loss.hpp"
#include "app/session_loop.hpp"
#include "codec/opus_codec.hpp"
#include "dsp/frame.hpp"
#include "dsp/rms.hpp"
#include "opus_fec.hpp"
#include "protocol/event.hpp"
#include "session_fakes.hpp"
#include "speech_signal.hpp"

namespace varnel::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::int16_t> tone_frame(double amplitude, std::size_t phase_start = 0) {
    std::vector<std::int16_t> frame(FRAME_SAMPLES);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        double t = static_cast<double>(phase_start + i) / 48000.0;
        frame[i] = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * 440.0 * t));
    }
    return frame;
}

constexpr const char* kOffer = R"({"type":"offer"})";
constexpr const char* kAnswer = R"({"type":"answer","sdp":"v=0 answer"})";
constexpr const char* kStop = R"({"type":"stop"})";
constexpr const char* kClosedStop = R"({"type":"closed","reason":"stop"})";
constexpr const char* kClosedEof = R"({"type":"closed","reason":"stdin_eof"})";

class SessionLoopTest : public ::testing::Test {
public:
    SessionLoopTest() {
        auto [in_tx, in_rx] = make_channel<Input>();
        input = std::move(in_tx);
        input_rx = std::move(in_rx);
        auto [ev_tx, ev_rx] = make_channel<Event>();
        events_tx = std::move(ev_tx);
        events = std::move(ev_rx);
    }

    void at(std::uint64_t ms, std::function<void()> action) { clock->at_ms(ms, std::move(action)); }
    void line_at(std::uint64_t ms, std::string text) {
        clock->at_ms(ms, [this, text] { input.send(InputLine{text}); });
    }
    void input_at(std::uint64_t ms, Input item) {
        clock->at_ms(ms, [this, item] { input.send(item); });
    }
    void peer_event_at(std::uint64_t ms, PeerEvent event) {
        clock->at_ms(ms, [this, event] { peer_events.send(event); });
    }
    // One microphone frame per 20 ms in [from, to), pushed just before each tick.
    void mic_at(std::uint64_t from, std::uint64_t to, double amplitude) {
        for (std::uint64_t t = from; t < to; t += 20) {
            clock->at_ms(t, [this, amplitude, t] { pipes.capture->push(tone_frame(amplitude, static_cast<std::size_t>(t) * 48)); });
        }
    }
    // The remote voice playing at `level` in [from, to).
    void remote_at(std::uint64_t from, std::uint64_t to, float level) {
        for (std::uint64_t t = from; t < to; t += 20) {
            clock->at_ms(t, [this, level, t] { pipes.out_level->set_at(level, t); });
        }
    }
    // Collects the events emitted so far, at virtual time `ms`.
    void snapshot_at(std::uint64_t ms, std::vector<std::string>& into) {
        clock->at_ms(ms, [this, &into] { into = drain(); });
    }

    std::vector<std::string> drain() {
        std::vector<std::string> lines;
        std::optional<Event> event;
        while (events.try_recv(event) == TryRecv::Value) {
            all_lines.push_back(to_line(*event));
            event.reset();
        }
        return all_lines;
    }

    void run_session() {
        auto backend = std::make_unique<FakeAudioBackend>(journal, audio_failure, audio_notices);
        backend->captured_during_start = captured_during_start;
        backend->on_stop = on_audio_stop;
        SessionLoopArgs args{
            std::move(input_rx), std::move(events_tx), pipes, std::move(backend),
            [this](Pipes, PeerEventSender sender) -> Result<std::unique_ptr<Peer>> {
                if (!peer_failure.empty()) return make_error(peer_failure);
                peer_events = std::move(sender);
                auto fake = std::make_unique<FakePeer>(journal, peer_script, sent, clock);
                peer = fake.get();
                return std::unique_ptr<Peer>(std::move(fake));
            },
            EchoGateSettings{}, clock};
        run(std::move(args));
        drain();
    }

    // Decoded level of each sent packet, keyed by the time it was sent.
    std::vector<std::pair<std::uint64_t, float>> sent_levels() {
        auto decoder = Decoder::create();
        std::vector<std::pair<std::uint64_t, float>> levels;
        std::lock_guard lock(sent->mutex);
        for (const auto& sent_packet : sent->packets) {
            auto pcm = decoder->decode(sent_packet.packet);
            levels.emplace_back(sent_packet.time_ms, pcm ? rms_i16(*pcm) : -1.0f);
        }
        return levels;
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<SentPackets> sent = std::make_shared<SentPackets>();
    Pipes pipes = Pipes::create();
    Sender<Input> input;
    Receiver<Input> input_rx;
    Sender<Event> events_tx;
    Receiver<Event> events;
    PeerEventSender peer_events;
    std::shared_ptr<Sender<AudioNotice>> audio_notices = std::make_shared<Sender<AudioNotice>>();
    FakePeerScript peer_script;
    FakePeer* peer = nullptr;
    std::string audio_failure;
    std::string peer_failure;
    std::size_t captured_during_start = 0;
    FakeAudioHandle::OnStop on_audio_stop;
    std::vector<std::string> all_lines;
};

// A fixture of its own for each case of a table.
struct OneSession : SessionLoopTest {
    void TestBody() override {}
};

// ---- Idle session: commands that need no session --------------------------------------

struct IdleCase {
    const char* name;
    std::vector<Input> inputs;
    std::vector<std::string> expected;
};

class IdleInputTest : public SessionLoopTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleInputTest, AnswersExactly) {
    std::uint64_t t = 1000;
    for (const auto& item : GetParam().inputs) input_at(t++, item);
    run_session();
    EXPECT_THAT(all_lines, ElementsAreArray(GetParam().expected));
    EXPECT_TRUE(journal->snapshot().empty()) << "no device or peer is touched without an offer";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleInputTest,
    ::testing::Values(
        IdleCase{"Stop", {InputLine{kStop}}, {kClosedStop}},
        IdleCase{"Eof", {InputEof{}}, {kClosedEof}},
        IdleCase{"BlankLinesIgnored",
                 {InputLine{""}, InputLine{"   "}, InputLine{"\t\r"}, InputLine{"\u00a0"},
                  InputLine{"\u2003\u3000"}, InputEof{}},
                 {kClosedEof}},
        IdleCase{"SpacesBeforeCommandParse", {InputLine{std::string("   ") + kStop}}, {kClosedStop}},
        IdleCase{"TooLong",
                 {InputTooLong{}, InputLine{kStop}},
                 {R"({"type":"error","message":"stdin line exceeds 65536 bytes; ignored"})", kClosedStop}},
        IdleCase{"AnswerBeforeOffer",
                 {InputLine{kAnswer}, InputEof{}},
                 {R"({"type":"error","message":"answer before offer"})", kClosedEof}},
        IdleCase{"MuteRemembered", {InputLine{R"({"type":"mute","on":true})"}, InputEof{}}, {kClosedEof}},
        IdleCase{"UnknownVariant",
                 {InputLine{R"({"type":"Offer"})"}, InputLine{kStop}},
                 {R"({"type":"error","message":"invalid command: unknown variant `Offer`, expected one of `offer`, `answer`, `mute`, `stop` at line 1 column 15"})",
                  kClosedStop}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SessionLoopTest, NoBreakSpaceBeforeCommandIsPassedOnAndFails) {
    line_at(1000, std::string("\u00a0") + kStop);
    input_at(1001, InputEof{});
    run_session();
    ASSERT_EQ(all_lines.size(), 2u);
    EXPECT_THAT(all_lines[0], StartsWith(R"({"type":"error","message":"invalid command: )"));
    EXPECT_EQ(all_lines[1], kClosedEof);
}

TEST_F(SessionLoopTest, ClosedInputChannelEndsSession) {
    clock->at_ms(1000, [this] { input.reset(); });
    run_session();
    EXPECT_THAT(all_lines, ElementsAre(kClosedEof));
}

// ---- Session start -------------------------------------------------------------------

TEST_F(SessionLoopTest, OfferThenSecondOfferThenStop) {
    line_at(1000, kOffer);
    line_at(1010, kOffer);
    line_at(1030, kStop);
    run_session();
    ASSERT_GE(all_lines.size(), 3u);
    EXPECT_EQ(all_lines.front(), R"({"type":"offer","sdp":"v=0\r\nfake offer\r\n"})");
    EXPECT_EQ(all_lines[1], R"({"type":"error","message":"offer already created"})");
    EXPECT_EQ(all_lines.back(), kClosedStop);
    EXPECT_THAT(journal->snapshot(),
                ElementsAre("audio open", "peer new", "audio stop", "peer close", "peer release"));
}

TEST_F(SessionLoopTest, NoMicrophoneEndsWithAudioError) {
    audio_failure = "no default input device (microphone)";
    line_at(1000, kOffer);
    run_session();
    EXPECT_THAT(all_lines,
                ElementsAre(R"j({"type":"error","message":"audio: no default input device (microphone)"})j",
                            R"({"type":"closed","reason":"audio_error"})"));
    EXPECT_TRUE(journal->snapshot().empty()) << "no peer is created";
}

TEST_F(SessionLoopTest, PeerCreationFailureStopsDevices) {
    peer_failure = "boom";
    line_at(1000, kOffer);
    run_session();
    EXPECT_THAT(all_lines, ElementsAre(R"({"type":"error","message":"peer: boom"})",
                                       R"({"type":"closed","reason":"peer_error"})"));
    EXPECT_THAT(journal->snapshot(), ElementsAre("audio open", "audio stop"));
}

TEST_F(SessionLoopTest, OfferFailureReleasesPeerThenDevices) {
    peer_script.offer_error = "ICE gathering timed out";
    line_at(1000, kOffer);
    run_session();
    EXPECT_THAT(all_lines, ElementsAre(R"({"type":"error","message":"offer: ICE gathering timed out"})",
                                       R"({"type":"closed","reason":"offer_error"})"));
    EXPECT_THAT(journal->snapshot(), ElementsAre("audio open", "peer new", "peer release", "audio stop"));
}

// ---- Answer ----------------------------------------------------------------------------

TEST_F(SessionLoopTest, SecondAnswerIsRefusedAndSessionGoesOn) {
    line_at(1000, kOffer);
    line_at(1005, kAnswer);
    line_at(1006, kAnswer);
    mic_at(1000, 1100, 0.3);
    line_at(1100, kStop);
    run_session();
    EXPECT_THAT(all_lines, ::testing::Contains(R"({"type":"error","message":"answer already applied"})"));
    EXPECT_EQ(all_lines.back(), kClosedStop);
    EXPECT_FALSE(sent->packets.empty()) << "frames are sent once the answer is applied";
}

TEST_F(SessionLoopTest, RejectedAnswerEndsSessionAfterDevicesStop) {
    peer_script.answer_error = "bad sdp";
    line_at(1000, kOffer);
    line_at(1005, "{\"type\":\"answer\",\"sdp\":\"garbage\"}");
    run_session();
    ASSERT_GE(all_lines.size(), 3u);
    EXPECT_EQ(all_lines[all_lines.size() - 2], R"({"type":"error","message":"answer rejected: bad sdp"})");
    EXPECT_EQ(all_lines.back(), R"({"type":"closed","reason":"answer_rejected"})");
    EXPECT_THAT(journal->snapshot(), ElementsAre("audio open", "peer new", "answer garbage", "audio stop",
                                                 "peer close", "peer release"));
}

TEST_F(SessionLoopTest, NothingIsSentBeforeTheAnswerButLevelsFlow) {
    line_at(1000, kOffer);
    mic_at(1000, 1200, 0.5);
    line_at(1190, kStop);
    run_session();
    EXPECT_TRUE(sent->packets.empty());
    auto levels = std::count_if(all_lines.begin(), all_lines.end(),
                                [](const std::string& l) { return l.find("\"levels\"") != std::string::npos; });
    EXPECT_GE(levels, 1);
}

// ---- Readiness -------------------------------------------------------------------------

class ReadinessOrderTest : public SessionLoopTest,
                           public ::testing::WithParamInterface<std::array<int, 3>> {};

TEST_P(ReadinessOrderTest, ReadyOnlyAfterAllThreeThenListening) {
    line_at(1000, kOffer);
    const std::array<std::uint64_t, 3> times{1105, 1205, 1305};
    for (int k = 0; k < 3; ++k) {
        const auto t = times[static_cast<std::size_t>(k)];
        switch (GetParam()[static_cast<std::size_t>(k)]) {
            case 0: line_at(t, kAnswer); break;
            case 1: peer_event_at(t, PeerConnected{}); break;
            default: peer_event_at(t, PeerDcOpen{}); break;
        }
    }
    std::vector<std::string> before_last;
    snapshot_at(1304, before_last);
    line_at(1400, kStop);
    run_session();

    EXPECT_THAT(before_last, ::testing::Not(::testing::Contains(R"({"type":"ready"})")));
    auto ready = std::find(all_lines.begin(), all_lines.end(), R"({"type":"ready"})");
    ASSERT_NE(ready, all_lines.end());
    ASSERT_NE(ready + 1, all_lines.end());
    EXPECT_EQ(*(ready + 1), R"({"type":"phase","phase":"listening"})");
    EXPECT_EQ(std::count(all_lines.begin(), all_lines.end(), R"({"type":"ready"})"), 1);
}

INSTANTIATE_TEST_SUITE_P(AllOrders, ReadinessOrderTest,
                         ::testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 1},
                                           std::array<int, 3>{1, 0, 2}, std::array<int, 3>{1, 2, 0},
                                           std::array<int, 3>{2, 0, 1}, std::array<int, 3>{2, 1, 0}));

// ---- Phase and echo gate ---------------------------------------------------------------

TEST_F(SessionLoopTest, RemoteVoiceGatesQuietMicrophoneAndTurnsPhase) {
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    peer_event_at(1002, PeerConnected{});
    peer_event_at(1003, PeerDcOpen{});
    // Quiet microphone (RMS ~0.07) all along, a loud one (RMS ~0.28) from 1700 to 1800.
    mic_at(1000, 1700, 0.1);
    mic_at(1700, 1800, 0.4);
    mic_at(1800, 2400, 0.1);
    // Last set at 1380; a level stays fresh for 60 ms, so the last loud tick is 1440.
    remote_at(1200, 1400, 0.3f);
    std::vector<std::string> at_1500, at_1739, at_1741;
    snapshot_at(1500, at_1500);
    snapshot_at(1739, at_1739);
    snapshot_at(1741, at_1741);
    line_at(2400, kStop);
    run_session();

    const auto count = [](const std::vector<std::string>& lines, const char* phase) {
        return std::count(lines.begin(), lines.end(), std::string(R"({"type":"phase","phase":")") + phase + "\"}");
    };
    EXPECT_EQ(count(at_1500, "speaking"), 1);
    EXPECT_EQ(count(at_1739, "listening"), 1) << "still speaking until 300 ms after the last loud tick";
    EXPECT_EQ(count(at_1741, "listening"), 2);

    for (auto [time, level] : sent_levels()) {
        SCOPED_TRACE(time);
        if (time >= 1240 && time < 1700) {
            EXPECT_LT(level, 0.002f) << "quiet microphone is gated while the remote speaks";
        } else if ((time >= 1060 && time < 1200) || (time >= 1720 && time < 1800)) {
            EXPECT_GT(level, 0.02f);
        }
    }
}

TEST_F(SessionLoopTest, LoudMicrophoneBargesInDuringHold) {
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    mic_at(1000, 1600, 0.4);  // RMS ~0.28 > 0.12
    remote_at(1000, 1600, 0.3f);
    line_at(1600, kStop);
    run_session();
    auto levels = sent_levels();
    ASSERT_GT(levels.size(), 20u);
    for (std::size_t i = 3; i < levels.size(); ++i) EXPECT_GT(levels[i].second, 0.02f);
}

TEST_F(SessionLoopTest, MuteBeforeOfferSendsSilenceAndReportsZeroInput) {
    line_at(999, R"({"type":"mute","on":true})");
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    mic_at(1000, 1500, 0.5);
    line_at(1400, R"({"type":"mute","on":false})");
    line_at(1500, kStop);
    run_session();
    for (auto [time, level] : sent_levels()) {
        if (time < 1400) {
            EXPECT_LT(level, 0.002f) << time;
        } else if (time > 1440) {
            EXPECT_GT(level, 0.02f) << time;
        }
    }
    // Muted ticks count as silence: one silent report, then nothing until the unmute.
    std::vector<std::string> levels;
    for (const auto& l : all_lines)
        if (l.find("\"levels\"") != std::string::npos) levels.push_back(l);
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[1].find("\"in\":0.0,"), std::string::npos) << levels[1];
    const auto first_levels = levels.begin();
    EXPECT_EQ(*first_levels, R"({"type":"levels","in":0.0,"out":0.0})");
}

// ---- Levels and dropped frames -----------------------------------------------------------

TEST_F(SessionLoopTest, SilentSessionReportsLevelsOnceUntilSomethingRises) {
    line_at(1000, kOffer);
    mic_at(1500, 1600, 0.5);
    line_at(1990, kStop);
    run_session();
    std::vector<std::string> levels;
    for (const auto& l : all_lines)
        if (l.find("\"levels\"") != std::string::npos) levels.push_back(l);
    ASSERT_GE(levels.size(), 3u);
    EXPECT_EQ(levels[0], R"({"type":"levels","in":0.0,"out":0.0})");
    EXPECT_NE(levels[1], levels[0]) << "no repeat of a silent report";
    EXPECT_EQ(levels.back(), R"({"type":"levels","in":0.0,"out":0.0})") << "one silent report after the sound";
    EXPECT_EQ(std::count(levels.begin(), levels.end(), levels[0]), 2);
}

TEST_F(SessionLoopTest, LevelsEveryFifthTick) {
    line_at(1000, kOffer);
    mic_at(1000, 2000, 0.5);
    line_at(1990, kStop);
    run_session();
    // Ticks at 1000, 1020, ... 1980: 50 ticks, a report on every fifth.
    auto levels = std::count_if(all_lines.begin(), all_lines.end(),
                                [](const std::string& l) { return l.find("\"levels\"") != std::string::npos; });
    EXPECT_EQ(levels, 10);
}

// ---- The microphone path ------------------------------------------------------------------

// A microphone whose every 20 ms frame is different (so every frame encodes differently),
// delivered in 10 ms blocks from `from` on. Remembers when each frame was complete.
class MicrophoneRun {
public:
    static constexpr std::size_t BLOCK = FRAME_SAMPLES / 2;

    MicrophoneRun(SessionLoopTest* test, std::uint64_t from, std::uint64_t to) {
        std::uint32_t seed = 12345;
        for (std::uint64_t t = from; t < to; t += 10) {
            for (std::size_t i = 0; i < BLOCK; ++i) {
                seed = seed * 1664525u + 1013904223u;
                signal_.push_back(static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) / 4 - 8192));
            }
            if (signal_.size() % FRAME_SAMPLES == 0) completed_at_.push_back(t);
        }
        for (std::size_t k = 0; k * BLOCK < signal_.size(); ++k) {
            const std::uint64_t t = from + 10 * k;
            test->at(t, [this, test, k] {
                test->pipes.capture->push(std::span<const std::int16_t>(signal_).subspan(k * BLOCK, BLOCK));
            });
        }
    }
    std::size_t frames() const { return completed_at_.size(); }
    std::uint64_t completed_at(std::size_t k) const { return completed_at_[k]; }
    // What a fresh encoder makes of the frames, in order: what the service should receive.
    std::vector<std::vector<std::uint8_t>> expected_packets() const {
        auto encoder = Encoder::create();
        std::vector<std::vector<std::uint8_t>> packets;
        for (std::size_t k = 0; k < frames(); ++k) {
            packets.push_back(encoder->encode(std::span<const std::int16_t>(signal_).subspan(k * FRAME_SAMPLES, FRAME_SAMPLES)).value());
        }
        return packets;
    }

private:
    std::vector<std::int16_t> signal_;
    std::vector<std::uint64_t> completed_at_;
};

std::vector<std::string> of_type(const std::vector<std::string>& lines, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(l);
    return out;
}

// Wake-ups late by 1-60 ms for five seconds, one of them by 150 ms: every frame reaches the
// peer exactly once, in order and unchanged, none before it was complete, with nothing lost
// between packets; the queue is worked off as soon as the wake-ups are on time again.
TEST_F(SessionLoopTest, LateWakeUpsAndAStallLoseNoFrame) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> late_ms(1, 60);
    bool stalled = false;
    clock->set_lateness([&](std::uint64_t at) {
        if (at >= 3000 && !stalled) {
            stalled = true;
            return std::chrono::microseconds(150'000);
        }
        if (at >= 1200 && at < 6000) return std::chrono::microseconds(late_ms(rng) * 1000);
        return std::chrono::microseconds(0);
    });
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    MicrophoneRun mic(this, 1005, 8005);  // 350 frames
    std::vector<std::size_t> queued_later;
    for (std::uint64_t t = 6503; t < 8000; t += 500) {
        at(t, [&] { queued_later.push_back(pipes.capture->available()); });
    }
    line_at(8040, kStop);  // before the microphone's silence would be filled
    run_session();

    EXPECT_THAT(of_type(all_lines, "dropped"), ::testing::IsEmpty());
    const auto expected = mic.expected_packets();
    ASSERT_EQ(sent->packets.size(), expected.size());
    std::size_t largest_burst = 1, burst = 1;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& packet = sent->packets[k];
        ASSERT_EQ(packet.packet, expected[k]) << "frame missing, repeated, reordered or replaced";
        EXPECT_EQ(packet.lost_before, 0u) << "timestamps +960 apart";
        EXPECT_GE(packet.time_ms, mic.completed_at(k)) << "sent before the microphone completed it";
        if (mic.completed_at(k) >= 6000) {
            EXPECT_EQ(packet.time_ms, mic.completed_at(k)) << "on-time loop, frame waited";
        }
        burst = k > 0 && packet.time_ms == sent->packets[k - 1].time_ms ? burst + 1 : 1;
        largest_burst = std::max(largest_burst, burst);
    }
    EXPECT_GE(largest_burst, 7u) << "the frames queued during the stall go out at once";
    EXPECT_THAT(queued_later, Each(::testing::Lt(FRAME_SAMPLES))) << "at most a partial frame queued afterwards";
}

TEST_F(SessionLoopTest, AudioCapturedBeforeTheAnswerIsNeitherSentNorCountedAsDropped) {
    captured_during_start = CAPTURE_RING_SAMPLES + 6000;  // a slow start: the ring overflows
    line_at(1000, kOffer);
    mic_at(1000, 1400, 0.5);  // loud, before the answer
    clock->set_lateness([](std::uint64_t at) {  // and the loop stalls long enough to overflow again
        return std::chrono::microseconds(at >= 1100 && at < 1101 ? 600'000 : 0);
    });
    line_at(1750, kAnswer);
    mic_at(1760, 2200, 0.01);  // live microphone, near silence
    line_at(2190, kStop);
    run_session();
    EXPECT_THAT(of_type(all_lines, "dropped"), ::testing::IsEmpty());
    auto levels_sent = sent_levels();
    ASSERT_GT(levels_sent.size(), 15u);
    for (auto [time, level] : levels_sent) EXPECT_LT(level, 0.05f) << "loud audio from before the answer sent at " << time;
    EXPECT_EQ(sent->packets.front().lost_before, 0u);
}

// A burst from the sound server lands at once, then the microphone goes on as usual. Up to
// 200 ms queued behind the frame being sent, everything goes out at once; beyond it the oldest
// is shed down to one frame and counted, but only once the answer is applied.
TEST_F(SessionLoopTest, TheValveOpensOnlyBeyond200MillisecondsAndCountsOnlyAfterTheAnswer) {
    struct Case {
        const char* name;
        std::uint64_t answer_at;  // the burst comes at 1040
        std::size_t burst;
        std::vector<std::uint32_t> lost_before;  // per packet of the burst sent
        std::vector<std::string> dropped;
    };
    const std::size_t limit = FRAME_SAMPLES + CAPTURE_VALVE_SAMPLES;  // 11 frames
    const Case cases[] = {
        {"200 ms behind", 1001, limit, std::vector<std::uint32_t>(11, 0), {}},
        {"one sample more", 1001, limit + 1, {0, 8641}, {R"({"type":"dropped","frames":9})"}},
        {"half a second more", 1001, limit + 24000 - limit, {0, 22080}, {R"({"type":"dropped","frames":23})"}},
        {"overflowing before the answer", 1200, 30000, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneSession run;
        run.line_at(1000, kOffer);
        run.line_at(c.answer_at, kAnswer);
        run.at(1040, [&run, n = c.burst] { run.pipes.capture->push(std::vector<std::int16_t>(n, 2000)); });
        run.mic_at(1050, 1290, 0.1);  // 12 frames, 4 of them after the later answer
        run.line_at(1290, kStop);
        run.run_session();
        std::vector<std::uint32_t> lost;
        for (const auto& p : run.sent->packets) lost.push_back(p.lost_before);
        auto expected = c.lost_before;
        expected.resize(expected.size() + (c.answer_at < 1040 ? 12 : 4), 0);
        EXPECT_THAT(lost, ElementsAreArray(expected));
        EXPECT_THAT(of_type(run.all_lines, "dropped"), ElementsAreArray(c.dropped));
    }
}

// A 200 ms stall: the frames captured meanwhile are judged at their own time. The mute
// command the loop reads when it wakes, and the remote voice it then hears, concern only the
// audio that follows; the backlog goes out as it was spoken.
TEST_F(SessionLoopTest, GateAndMuteJudgeEachFrameAtItsOwnTime) {
    struct Case {
        const char* name;
        bool remote_speaks;  // from 1890 on
        bool mute;           // "mute" arrives at 1800, read at 1900
    };
    for (const auto& c : {Case{"remote voice", true, false}, Case{"mute", false, true}}) {
        SCOPED_TRACE(c.name);
        OneSession run;
        run.line_at(1000, kOffer);
        run.line_at(1001, kAnswer);
        run.mic_at(1000, 2400, 0.1);  // quiet speech (RMS 0.07): the gate may close on it
        if (c.remote_speaks) run.remote_at(1890, 2400, 0.3f);
        if (c.mute) run.line_at(1800, R"({"type":"mute","on":true})");
        run.clock->set_lateness([](std::uint64_t at) {
            return std::chrono::microseconds(at >= 1700 && at < 1701 ? 200'000 : 0);
        });
        run.line_at(2390, kStop);
        run.run_session();
        // Packet k holds the frame pushed at 1020 + 20 k (the one pushed at 1000 came before
        // the answer).
        const auto levels = run.sent_levels();
        ASSERT_EQ(levels.size(), 69u);
        for (std::size_t k = 0; k < levels.size(); ++k) {
            const std::uint64_t captured = 1020 + 20 * k;
            SCOPED_TRACE(captured);
            if (captured <= 1880) {
                EXPECT_GT(levels[k].second, 0.02f) << "backlog judged by what came after it";
            } else if (captured >= 1940) {
                EXPECT_LT(levels[k].second, 0.002f);
            }
        }
    }
}

TEST_F(SessionLoopTest, SoundServerJitterIsNotShed) {
    // 25 ms blocks of 1200 samples against 20 ms frames, for 10 s.
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    for (std::uint64_t t = 1003; t < 11000; t += 25) {
        clock->at_ms(t, [this] { pipes.capture->push(std::vector<std::int16_t>(1200, 50)); });
    }
    line_at(11000, kStop);
    run_session();
    EXPECT_THAT(of_type(all_lines, "dropped"), ::testing::IsEmpty());
    EXPECT_EQ(sent->packets.size(), 400u * 1200 / FRAME_SAMPLES);
    for (const auto& p : sent->packets) EXPECT_EQ(p.lost_before, 0u);
}

// The microphone stops for two seconds (the default device switched to one that starts
// slowly), then goes on. Meanwhile silence keeps the stream on the wall clock: a packet every
// 20 ms, each where the wall clock has it, none lost in between; every frame the microphone
// completed reaches the peer, unchanged.
TEST_F(SessionLoopTest, SilenceKeepsTheStreamOnTheWallClockWhileTheMicrophoneIsAway) {
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    MicrophoneRun before(this, 1005, 2005);  // 50 frames
    mic_at(4005, 5005, 0.3);                 // 50 frames after the gap
    line_at(5010, kStop);
    run_session();

    const auto expected = before.expected_packets();
    const auto levels = sent_levels();
    std::lock_guard lock(sent->mutex);
    const auto& packets = sent->packets;
    ASSERT_GE(packets.size(), 195u);
    ASSERT_LE(packets.size(), 202u);
    const std::uint64_t first = packets.front().time_ms;
    std::size_t silent = 0, loud_after = 0;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(packets[k].lost_before, 0u);
        const std::uint64_t wire = first + 20 * k;  // where the packet's timestamp puts it
        EXPECT_LE(std::max(wire, packets[k].time_ms) - std::min(wire, packets[k].time_ms), 80u) << "off the wall clock";
        if (k < expected.size()) {
            EXPECT_EQ(packets[k].packet, expected[k]) << "a frame of the microphone";
        }
        if (packets[k].time_ms > 2100 && packets[k].time_ms < 3990) {
            EXPECT_LT(levels[k].second, 0.001f) << "sent while the microphone was away";
            ++silent;
        }
        if (packets[k].time_ms >= 4005) loud_after += levels[k].second > 0.1f ? 1 : 0;
    }
    EXPECT_GE(silent, 93u);
    EXPECT_EQ(loud_after, 50u);
    for (std::uint64_t from = 1100; from + 1000 <= 5000; from += 100) {
        const auto in_window = std::count_if(packets.begin(), packets.end(), [&](const SentPacket& p) {
            return p.time_ms >= from && p.time_ms < from + 1000;
        });
        EXPECT_GE(in_window, 48) << "packets sent in the second from " << from;
    }
}

// The loop held up for 150 ms together with the microphone's callbacks (the whole process was
// stopped): it wakes before the sound server's backlog arrives. That is no absence of the
// microphone: no silence goes out, and every frame it held is sent.
TEST_F(SessionLoopTest, ALoopHeldUpWithTheMicrophoneSendsNoSilence) {
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    mic_at(1005, 1985, 0.3);  // the last frame before the stop is seen at the tick at 1980
    clock->set_lateness([](std::uint64_t at) {
        return std::chrono::microseconds(at >= 2000 && at < 2001 ? 150'000 : 0);
    });
    // What the sound server kept during the stop arrives just after the loop has woken.
    at(2160, [this] {
        for (int k = 0; k < 8; ++k) pipes.capture->push(tone_frame(0.3));
    });
    mic_at(2165, 2400, 0.3);
    line_at(2410, kStop);
    run_session();
    for (const auto& [time, level] : sent_levels()) EXPECT_GT(level, 0.1f) << "silence sent at " << time;
    EXPECT_EQ(sent->packets.size(), 49u + 8u + 12u);
}

// What the audio backend tells about the devices reaches the parent as an "error" that does not
// end the session.
TEST_F(SessionLoopTest, AnUnavailableDeviceIsAnErrorThatDoesNotEndTheSession) {
    line_at(1000, kOffer);
    at(1100, [this] { audio_notices->send(AudioNotice{"the speaker is unavailable; retrying"}); });
    line_at(1200, kStop);
    run_session();
    EXPECT_THAT(all_lines, ::testing::Contains(R"({"type":"error","message":"audio: the speaker is unavailable; retrying"})"));
    EXPECT_EQ(all_lines.back(), kClosedStop);
}


// ---- The answer's terms and the remote's loss reports --------------------------------------

// The answer's terms reach the encoder before its first packet. With in-band FEC, so does each
// loss report of the remote, from the next frame on, as ExpectedLoss weighs it; without FEC the
// reports change nothing on the wire.
TEST_F(SessionLoopTest, TheEncoderFollowsTheAnswerAndWithFecTheRemotesReports) {
    constexpr std::uint64_t ANSWER_AT = 1001, FIRST_FRAME_AT = 1020;
    constexpr std::size_t FRAMES = 200;  // one every 20 ms up to 4 s later
    const std::vector<std::pair<std::uint64_t, double>> reports = {{2010, 0.20}, {3010, 0.25}, {4010, 0.0}};
    const std::vector<std::int16_t> speech = testing::speech_like(FRAME_SAMPLES * FRAMES);
    auto frame = [&](std::size_t k) { return std::span<const std::int16_t>(speech).subspan(k * FRAME_SAMPLES, FRAME_SAMPLES); };
    struct Case {
        const char* name;
        OpusSendTerms terms;
        bool fec_from_start;  // else only once the reports raise the expected loss beyond 5 %
    };
    const Case cases[] = {
        {"no terms", {}, false},
        {"in-band FEC", {.inband_fec = true}, true},
        // Too few bits for FEC at full band; libopus narrows the band for it only beyond 5 %.
        {"in-band FEC at a constant 24 kbit/s", {.inband_fec = true, .max_average_bitrate = 24000, .cbr = true},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneSession run;
        run.peer_script.answer_terms = c.terms;
        run.line_at(1000, kOffer);
        run.line_at(ANSWER_AT, kAnswer);
        for (std::size_t k = 0; k < FRAMES; ++k) {
            run.at(FIRST_FRAME_AT + 20 * k, [&run, samples = frame(k)] { run.pipes.capture->push(samples); });
        }
        for (const auto& [at, fraction] : reports) run.peer_event_at(at, PeerRemoteLoss{fraction});
        run.line_at(FIRST_FRAME_AT + 20 * FRAMES, kStop);
        run.run_session();

        // What the service should receive, and what it would with the start's 1 % throughout.
        Encoder reference = Encoder::create().value(), at_start = Encoder::create().value();
        ASSERT_TRUE(reference.follow(c.terms).ok() && at_start.follow(c.terms).ok());
        ExpectedLoss loss(ANSWER_AT);
        if (c.terms.inband_fec) {
            ASSERT_TRUE(reference.set_expected_loss(loss.percent()).ok());
            ASSERT_TRUE(at_start.set_expected_loss(loss.percent()).ok());
        }
        std::vector<std::vector<std::uint8_t>> expected, unadapted;
        auto report = reports.begin();
        for (std::size_t k = 0; k < FRAMES; ++k) {
            for (; report != reports.end() && report->first < FIRST_FRAME_AT + 20 * k; ++report) {
                loss.report(report->second, report->first);
                if (c.terms.inband_fec) {
                    ASSERT_TRUE(reference.set_expected_loss(loss.percent()).ok());
                }
            }
            expected.push_back(reference.encode(frame(k)).value());
            unadapted.push_back(at_start.encode(frame(k)).value());
        }
        std::vector<std::vector<std::uint8_t>> sent_packets;
        for (const auto& p : run.sent->packets) sent_packets.push_back(p.packet);
        ASSERT_EQ(sent_packets.size(), FRAMES);
        EXPECT_TRUE(sent_packets == expected) << "packets other than the encoder's, or at another moment";
        const auto with_fec = std::count_if(sent_packets.begin(), sent_packets.end(), testing::carries_fec);
        if (c.terms.inband_fec) {
            EXPECT_GE(with_fec, static_cast<long>(FRAMES / 4));
            EXPECT_EQ(testing::carries_fec(sent_packets[1]), c.fec_from_start);
            EXPECT_FALSE(sent_packets == unadapted) << "the reports must change the coding";
        } else {
            EXPECT_EQ(with_fec, 0);
        }
    }
}

// ---- Ending ------------------------------------------------------------------------------

TEST_F(SessionLoopTest, PeerFailureEndsSessionAfterDevicesStop) {
    line_at(1000, kOffer);
    line_at(1001, kAnswer);
    peer_event_at(1100, PeerDcError{"boom"});
    peer_event_at(1200, PeerClosed{CloseReason::peer_failed});
    run_session();
    EXPECT_THAT(all_lines, ::testing::Contains(R"({"type":"dc_error","message":"boom"})"));
    EXPECT_EQ(all_lines.back(), R"({"type":"closed","reason":"peer_failed"})");
    EXPECT_THAT(journal->snapshot(),
                ElementsAre("audio open", "peer new", "answer v=0 answer", "audio stop", "peer close", "peer release"));
}

TEST_F(SessionLoopTest, HangingCloseStillEndsAboutTwoSecondsLater) {
    peer_script.close_hangs = true;
    line_at(1000, kOffer);
    line_at(2000, kStop);
    run_session();
    EXPECT_EQ(all_lines.back(), kClosedStop);
    const auto elapsed = clock->now_ms() - 2000;
    EXPECT_GE(elapsed, 2000u);
    EXPECT_LT(elapsed, 2100u);
    peer->release_hang();
}

// A sound server that hangs holds stopping the devices for all of its budget, and the
// connection's close hangs too: "closed" still comes within the same 2 s.
TEST_F(SessionLoopTest, DevicesAndCloseThatBothHangShareTheTwoSeconds) {
    peer_script.close_hangs = true;
    std::chrono::milliseconds budget{0};
    on_audio_stop = [&](std::chrono::milliseconds b) {
        budget = b;
        clock->advance(b);
    };
    line_at(1000, kOffer);
    line_at(2000, kStop);
    run_session();
    EXPECT_EQ(all_lines.back(), kClosedStop);
    EXPECT_EQ(budget, AUDIO_STOP_WAIT);
    const auto elapsed = clock->now_ms() - 2000;
    EXPECT_GE(elapsed, 2000u);
    EXPECT_LT(elapsed, 2100u);
    peer->release_hang();
}

TEST_F(SessionLoopTest, TicksKeepTheirGridWhenWakeUpsRunSlightlyLate) {
    clock->set_lateness(std::chrono::microseconds(700));
    line_at(1000, kOffer);
    line_at(1000, kAnswer);
    mic_at(1010, 201'000, 0.3);     // a level in every window: every fifth tick reports
    line_at(201'000, kStop);         // 200 s: 10 000 ticks on a 20 ms grid
    run_session();
    const auto reports = of_type(all_lines, "levels").size();
    EXPECT_GE(reports, 1999u);
    EXPECT_LE(reports, 2001u);
}

}  // namespace
}  // namespace varnel::testing
