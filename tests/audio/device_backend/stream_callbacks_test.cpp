// The device callbacks' arithmetic, driven through DeviceBackend on the fake sound server: sample
// conversions, down-mixing, resampling, ring overflow, refills and poisoned rings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "allocation_counter.hpp"
#include "audio/device_backend/stream_callbacks.hpp"
#include "backend_harness.hpp"
#include "opus_packets.hpp"

namespace varnel::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

TEST(SampleConversion, DeviceAndRingConversionsMatchTheTable) {
    struct Case {
        float x;
        std::int16_t i16;
        std::int16_t capture;
    };
    const Case cases[] = {
        {1.0f, 32767, 32767},   {-1.0f, -32768, -32767},   {0.5f, 16384, 16383}, {1.5f, 32767, 32767},
        {-1.5f, -32768, -32767}, {0.0f, 0, 0},              {-0.00001f, 0, 0},    {0.06103515625f, 2000, 1999},
        {NaN, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(to_device<std::int16_t>(c.x), c.i16);
        EXPECT_EQ(to_capture(c.x), c.capture);
    }
    EXPECT_EQ(to_device<float>(1.5f), 1.5f);  // floats are written unclamped
    EXPECT_EQ(to_float(std::int16_t{-32768}), -1.0f);
}

TEST(CaptureCallback, BlocksArriveInTheRingAsMono48kHz) {
    struct Case {
        const char* name;
        DeviceConfig device;
        std::vector<std::vector<double>> blocks;
        std::vector<std::int16_t> ring;
    };
    const Case cases[] = {
        // mono [0.06103515625, -1.0], delayed one sample by the resampler, -1.0 -> -32767.
        {"stereo I16", {48000, 2, SampleFormat::I16}, {{1000, 3000, -32768, -32768}, {0, 0}}, {0, 1999, -32767}},
        // A short last frame is still divided by the full channel count.
        {"short last frame", {48000, 2, SampleFormat::I16}, {{16384, 16384, 16384}, {0, 0}}, {0, 16383, 8191}},
        {"mono I16", {48000, 1, SampleFormat::I16}, {{0, -32768}, {0}}, {0, 0, -32767}},
        // A NaN input makes the interpolated samples next to it NaN, and those become 0.
        {"F32 clamped, NaN silent", {48000, 1, SampleFormat::F32}, {{2.0, -2.0, 0.0}, {NaN}, {0}}, {0, 32767, -32767, 0, 0}},
        {"empty block", {48000, 3, SampleFormat::I16}, {{}, {3000, 3000, 3000}, {0, 0, 0}}, {0, 2999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScript script;
        script.input_config = c.device;
        auto opened = open_fake(script);
        for (const auto& block : c.blocks) ASSERT_TRUE(feed_as(*opened.server, c.device.format, block));
        EXPECT_THAT(drain(*opened.pipes.capture), ElementsAreArray(c.ring));
    }
}

// A 44.1 kHz stereo microphone gives 48 kHz output whatever the block split (the resampler
// carries its phase), at the right rate.
TEST(CaptureCallback, ResamplingDoesNotDependOnTheBlockSplit) {
    constexpr std::size_t frames = 44100 / 5;  // 200 ms
    std::vector<float> signal;
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 44100.0));
        signal.push_back(v);
        signal.push_back(v);
    }
    std::vector<std::vector<std::int16_t>> results;
    // Also a block far larger than the callback converts at once.
    for (std::size_t split : {std::size_t{441}, std::size_t{1}, std::size_t{300}, std::size_t{7}, frames}) {
        FakeScript script;
        script.input_config = DeviceConfig{44100, 2, SampleFormat::F32};
        auto opened = open_fake(script);
        for (std::size_t at = 0; at < frames; at += split) {
            const std::size_t n = std::min(split, frames - at);
            ASSERT_TRUE(opened.server->feed<float>(std::span<const float>(signal).subspan(at * 2, n * 2)));
        }
        results.push_back(drain(*opened.pipes.capture));
    }
    EXPECT_NEAR(static_cast<double>(results[0].size()), 9600.0, 1.0);
    // Up to the rounding of the resampler's position: at most one sample more or less at the
    // end, and the same values (within one step) before that.
    for (std::size_t i = 1; i < results.size(); ++i) {
        const std::size_t common = std::min(results[i].size(), results[0].size());
        ASSERT_LE(std::max(results[i].size(), results[0].size()) - common, 1u);
        for (std::size_t k = 0; k < common; ++k) ASSERT_NEAR(results[i][k], results[0][k], 1) << k;
    }
}

// The input callback runs on the audio layer's thread: whatever the block (one frame, the
// usual 10 ms, one far larger than a piece, an odd split), it allocates nothing, and what it
// pushes is the whole block.
TEST(CaptureCallback, NeverAllocates) {
    struct Case {
        DeviceConfig device;
        std::vector<std::size_t> block_frames;
    };
    const Case cases[] = {
        {{44100, 2, SampleFormat::I16}, {1, 441, 1024, 1025, 4 * CAPTURE_PIECE_FRAMES + 3, 7}},
        {{8000, 1, SampleFormat::F32}, {80, 3 * CAPTURE_PIECE_FRAMES, 1}},
        {{192000, 6, SampleFormat::I16}, {1920, 5 * CAPTURE_PIECE_FRAMES + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.rate);
        FakeScript script;
        script.input_config = c.device;
        auto opened = open_fake(script);
        std::size_t frames = 0;
        for (std::size_t n : c.block_frames) {
            const std::vector<double> block(n * c.device.channels, 0.0);
            std::size_t allocations = 0;
            {
                // The block is made before counting; only the callback's run counts.
                auto values = [&]<class S>(S) { return samples_as<S>(block); };
                auto i16 = values(std::int16_t{});
                auto f32 = values(float{});
                CountAllocations counter;
                if (c.device.format == SampleFormat::I16) {
                    ASSERT_TRUE(opened.server->feed<std::int16_t>(i16));
                } else {
                    ASSERT_TRUE(opened.server->feed<float>(f32));
                }
                allocations = counter.count();
            }
            EXPECT_EQ(allocations, 0u) << n << " frames";
            frames += n;
        }
        const double expected = static_cast<double>(frames) * 48000.0 / c.device.rate;
        EXPECT_NEAR(static_cast<double>(ring_size(*opened.pipes.capture)), expected, 2.0);
    }
}

TEST(CaptureCallback, AFullRingKeepsItsOldestAndCountsTheRest) {
    auto opened = open_fake(FakeScript{});  // 48 kHz stereo
    auto& capture = *opened.pipes.capture;
    ASSERT_TRUE(opened.server->feed<std::int16_t>(std::vector<std::int16_t>{}));  // the stream's first block
    capture.push(std::vector<std::int16_t>(23990, 7));

    ASSERT_TRUE(opened.server->feed<std::int16_t>(std::vector<std::int16_t>(40, 100)));

    EXPECT_EQ(ring_size(capture), CAPTURE_RING_SAMPLES);
    EXPECT_EQ(capture.overflowed(), 10u);
}

TEST(PlaybackCallback, NothingReceivedPlaysSilenceInTheDeviceFormat) {
    struct Case {
        SampleFormat format;
        double silence;
    };
    for (const auto& c : {Case{SampleFormat::I16, 0.0}, Case{SampleFormat::F32, 0.0}}) {
        SCOPED_TRACE(short_name(c.format));
        FakeScript script;
        script.output_config = DeviceConfig{48000, 2, c.format};
        auto opened = open_fake(script);
        for (std::size_t n : {1024u, 2u, 1000u}) EXPECT_THAT(pull_as(*opened.server, c.format, n), Each(c.silence));
        EXPECT_EQ(opened.pipes.out_level->stamp_ms(), 0u) << "silence is not the remote's voice";
    }
}

// The output callback's clock, moved by the tests.
Instant fake_now;
Instant read_fake_now() { return fake_now; }

template <class S>
double to_unit(S s) {
    if constexpr (std::is_same_v<S, float>) {
        return s;
    } else {
        return static_cast<double>(to_float(s));
    }
}

// A call's worth of speaker: 20 ms packets of a 1 kHz tone arrive on time for `seconds`,
// the device asks every 10 ms (in blocks of uneven length) for what it has played since.
// Returns the first channel at the device rate as floats; checks all channels are equal.
template <class S>
std::vector<double> play_tone(std::uint32_t rate, std::uint16_t channels, double seconds, PlaybackQueue& queue,
                              const std::shared_ptr<OutLevel>& level, std::vector<float>* levels_set = nullptr) {
    auto created = PlaybackCallback<S>::create(rate, channels, std::shared_ptr<PlaybackQueue>(&queue, [](auto*) {}),
                                               level, &read_fake_now);
    EXPECT_TRUE(created.ok());
    PlaybackCallback<S> callback = std::move(created).value();
    OpusPackets packets(sine(1000.0, 0.5));
    std::vector<double> first_channel;
    std::vector<S> buffer;
    std::size_t frames_done = 0;
    const auto total_ms = static_cast<std::size_t>(seconds * 1000.0) + 300;
    for (std::size_t t = 0; t < total_ms; ++t) {
        fake_now = Instant{} + std::chrono::milliseconds(t);
        if (t % 20 == 0 && t < static_cast<std::size_t>(seconds * 1000.0)) {
            const RtpPacket p = packets.next(fake_now);
            EXPECT_TRUE(queue.push(p.seq, p.timestamp, p.ssrc, p.arrival, p.bytes()));
        }
        if (t % 10 == 3) {
            const std::size_t frames = t * rate / 1000 - frames_done;
            buffer.assign(frames * channels, S{});
            const std::uint64_t stamp = level->stamp_ms();
            callback(buffer);
            if (levels_set && level->stamp_ms() != stamp) levels_set->push_back(level->get());
            for (std::size_t f = 0; f < frames; ++f) {
                first_channel.push_back(to_unit(buffer[f * channels]));
                for (std::size_t c = 1; c < channels; ++c) EXPECT_EQ(buffer[f * channels + c], buffer[f * channels]);
            }
            frames_done += frames;
        }
    }
    const PlayoutTotals totals = callback.playout().totals();
    // The device takes audio exactly as fast as it comes: hardly any stretching needed, and
    // no concealment but for the end of the stream.
    EXPECT_LE(totals.accelerated + totals.expanded, 48u * 25) << rate;
    EXPECT_EQ(totals.concealed, 48u * static_cast<std::uint64_t>(UNDERRUN_CONCEAL_MS)) << rate;
    return first_channel;
}

TEST(PlaybackCallback, PlaysTheRemoteToneWithoutGapsAtTheDeviceRate) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        SampleFormat format;
    };
    for (const Case& c : {Case{48000, 2, SampleFormat::I16}, Case{44100, 1, SampleFormat::F32},
                          Case{96000, 6, SampleFormat::I16}}) {
        SCOPED_TRACE(c.rate);
        PlaybackQueue queue;
        auto level = std::make_shared<OutLevel>();
        std::vector<float> levels;
        std::vector<double> heard;
        switch (c.format) {
            case SampleFormat::I16: heard = play_tone<std::int16_t>(c.rate, c.channels, 2.0, queue, level, &levels); break;
            default: heard = play_tone<float>(c.rate, c.channels, 2.0, queue, level, &levels); break;
        }
        // Silence first (the target delay), then the tone without a gap until it ends.
        const std::size_t block = c.rate / 100;
        std::size_t first_loud = heard.size(), last_loud = 0, crossings = 0;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            if (std::abs(heard[i]) > 0.1) {
                first_loud = std::min(first_loud, i);
                last_loud = i;
            }
            if (i > 0 && heard[i - 1] < 0.0 && heard[i] >= 0.0 && first_loud < i) ++crossings;
        }
        ASSERT_LT(first_loud, heard.size());
        EXPECT_LE(static_cast<double>(first_loud) / c.rate, 0.1) << "starts within the target delay";
        const std::size_t stream_end = first_loud + static_cast<std::size_t>(1.98 * c.rate);
        for (std::size_t b = first_loud / block + 1; b < stream_end / block; ++b) {
            double sum = 0.0;
            for (std::size_t i = b * block; i < (b + 1) * block; ++i) sum += heard[i] * heard[i];
            ASSERT_GT(std::sqrt(sum / static_cast<double>(block)), 0.2) << "gap at block " << b;
        }
        const double seconds = static_cast<double>(last_loud - first_loud) / c.rate;
        EXPECT_NEAR(seconds, 2.0, 0.1);
        EXPECT_NEAR(static_cast<double>(crossings) / seconds, 1000.0, 10.0);
        // The level of what is played, set while it plays: 0.5 / sqrt(2).
        ASSERT_FALSE(levels.empty());
        EXPECT_NEAR(levels[levels.size() / 2], 0.354, 0.05);
    }
}

// The output callback runs on the audio layer's thread: whatever the device's block (10 ms,
// 512 or 1024 frames, one frame, an odd size, 85 ms) and whatever the network does (loss,
// reordering, a duplicate, a DTX pause, a stall and the bunch after it, a new sender), it
// allocates nothing.
template <class S>
std::size_t allocations_playing(std::uint32_t rate, std::uint16_t channels, const std::vector<std::size_t>& blocks) {
    auto queue = std::make_shared<PlaybackQueue>();
    auto created = PlaybackCallback<S>::create(rate, channels, queue, std::make_shared<OutLevel>(), &read_fake_now);
    EXPECT_TRUE(created.ok());
    PlaybackCallback<S> callback = std::move(created).value();

    // 3 s of the remote, every packet made before anything is counted, each with when it arrives.
    struct Arrival {
        RtpPacket packet;
        std::size_t at_ms;
    };
    std::vector<Arrival> wire;
    OpusPackets first(sine(440.0, 0.3)), second(sine(660.0, 0.3), 0xbeef);
    for (std::size_t k = 0; k < 150; ++k) {
        RtpPacket p = k < 120 ? first.next() : second.next();
        std::size_t at = 20 * k + 5;
        if (k == 30) continue;                          // lost
        if (k == 40) at += 45;                          // overtaken by two
        if (k >= 60 && k < 68) {                        // a DTX pause: its first packet, then nothing
            if (k > 60) continue;
            p.size = 1;
        }
        if (k >= 90 && k < 98) at = 20 * 98 + 5;       // a stall, then the bunch
        wire.push_back({p, at});
        if (k == 50) wire.push_back({p, at + 3});       // duplicated
    }
    std::stable_sort(wire.begin(), wire.end(), [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });

    std::size_t largest = 0;
    for (std::size_t frames : blocks) largest = std::max(largest, frames);
    std::vector<S> buffer(largest * channels);
    std::size_t allocations = 0, next = 0, frames_done = 0;
    for (std::size_t call = 0; frames_done < rate * 3; ++call) {
        const std::size_t frames = blocks[call % blocks.size()];
        fake_now = Instant{} + std::chrono::microseconds(frames_done * 1'000'000 / rate);
        for (; next < wire.size() && wire[next].at_ms * 1000 <= frames_done * 1'000'000 / rate; ++next) {
            const RtpPacket& p = wire[next].packet;
            EXPECT_TRUE(queue->push(p.seq, p.timestamp, p.ssrc, Instant{} + std::chrono::milliseconds(wire[next].at_ms),
                                    p.bytes()));
        }
        const std::span<S> block(buffer.data(), frames * channels);
        CountAllocations counter;
        callback(block);
        allocations += counter.count();
        frames_done += frames;
    }
    const PlayoutTotals totals = callback.playout().totals();
    EXPECT_GT(totals.concealed, 0u);
    EXPECT_GT(totals.comfort_noise, 0u);
    EXPECT_EQ(totals.duplicate_packets, 1u);
    EXPECT_EQ(totals.restarts, 1u);
    return allocations;
}

TEST(PlaybackCallback, NeverAllocates) {
    EXPECT_EQ((allocations_playing<std::int16_t>(48000, 2, {480, 512, 1024, 1, 4096, 441})), 0u);
    EXPECT_EQ((allocations_playing<float>(44100, 1, {441, 1024, 7})), 0u);
    EXPECT_EQ((allocations_playing<std::int16_t>(96000, 6, {960, 2048, 333})), 0u);
}

// A packet whose header is fine but whose frames libopus refuses: its time is concealed and
// the failure, like the playout's totals, goes to the playout report for the peer to write
// down.
TEST(PlaybackCallback, ReportsDecodeFailuresAndTotals) {
    PlaybackQueue queue;
    auto level = std::make_shared<OutLevel>();
    auto report = std::make_shared<PlayoutReport>();
    auto created = PlaybackCallback<std::int16_t>::create(48000, 1, std::shared_ptr<PlaybackQueue>(&queue, [](auto*) {}),
                                                          level, &read_fake_now, report);
    ASSERT_TRUE(created.ok());
    PlaybackCallback<std::int16_t> callback = std::move(created).value();
    OpusPackets packets(sine(440.0, 0.3));
    std::vector<std::int16_t> buffer(480);
    for (std::size_t k = 0; k < 50; ++k) {
        fake_now = Instant{} + std::chrono::milliseconds(20 * k);
        RtpPacket p = packets.next(fake_now);
        if (k == 20) {
            // Code 1: two frames of equal size, so an odd number of bytes after the TOC is
            // malformed, which only decoding finds out.
            p.payload[0] = static_cast<std::uint8_t>((p.payload[0] & 0xfc) | 0x01);
            p.size = 4;
        }
        ASSERT_TRUE(queue.push(p.seq, p.timestamp, p.ssrc, p.arrival, p.bytes()));
        callback(buffer);
        fake_now += std::chrono::milliseconds(10);
        callback(buffer);
    }
    EXPECT_EQ(report->decode_failures(), 1u);
    EXPECT_EQ(report->last_decode_error(), -4);
    const PlayoutTotals totals = report->totals();
    EXPECT_EQ(totals.concealed, 2u * 960) << "the bad packet's 40 ms";
    EXPECT_EQ(totals.recovered, 0u);
    EXPECT_GE(totals.decoded, 40u * 960);
}

}  // namespace
}  // namespace varnel::testing
