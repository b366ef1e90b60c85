#include "app/session_loop.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/blank_line.hpp"
#include "app/capture_reader.hpp"
#include "app/expected_loss.hpp"
#include "app/silence_fill.hpp"
#include "app/tick_schedule.hpp"
#include "dsp/echo_gate.hpp"
#include "dsp/frame.hpp"
#include "dsp/rms.hpp"
#include "protocol/command.hpp"
#include "util/diagnostics.hpp"

namespace varnel {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::uint64_t SAMPLES_PER_MS = SAMPLE_RATE_HZ / 1000;

// The mute flag over time. Frames are judged at their own capture time, which after a stall
// lies before commands the loop has already handled.
class MuteHistory {
public:
    void set(std::uint64_t now, bool on) {
        if (on != latest()) changes_.push_back(Change{now, on});
    }
    // The flag for audio captured at t: the last change made at or before t.
    bool at(std::uint64_t t) const {
        bool on = settled_;
        for (const Change& change : changes_) {
            if (change.at > t) break;
            on = change.on;
        }
        return on;
    }
    // No frame to come is older than t.
    void settle(std::uint64_t t) {
        while (!changes_.empty() && changes_.front().at <= t) {
            settled_ = changes_.front().on;
            changes_.pop_front();
        }
    }

private:
    struct Change {
        std::uint64_t at;
        bool on;
    };
    bool latest() const { return changes_.empty() ? settled_ : changes_.back().on; }

    bool settled_ = false;
    std::deque<Change> changes_;
};

class SessionLoop {
public:
    explicit SessionLoop(SessionLoopArgs args)
        : input_(std::move(args.input)),
          events_(std::move(args.events)),
          pipes_(std::move(args.pipes)),
          backend_(std::move(args.backend)),
          make_peer_(std::move(args.make_peer)),
          clock_(args.clock ? std::move(args.clock) : std::make_shared<SystemClock>()),
          gate_(args.gate.hold_ms, args.gate.remote_threshold, args.gate.barge_in_threshold),
          tick_(clock_->now()),
          capture_(pipes_.capture) {
        auto [sender, receiver] = make_channel<PeerEvent>();
        peer_event_sender_ = std::move(sender);
        peer_events_ = std::move(receiver);
        auto [notice_sender, notice_receiver] = make_channel<AudioNotice>();
        audio_notice_sender_ = std::move(notice_sender);
        audio_notices_ = std::move(notice_receiver);
        input_.set_waker(waker_);
        peer_events_.set_waker(waker_);
        audio_notices_.set_waker(waker_);
        // The microphone wakes the loop as each frame completes (the devices start later).
        pipes_.capture->set_listener(waker_, FRAME_SAMPLES);
    }

    void run() {
        constexpr int SOURCES = 5;
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> first_source(0, SOURCES - 1);
        while (!close_reason_) {
            const std::uint64_t seen = waker_->generation();
            const int first = first_source(rng);
            bool handled = false;
            for (int k = 0; k < SOURCES && !handled; ++k) {
                switch ((first + k) % SOURCES) {
                    case 0: handled = poll_input(); break;
                    case 1: handled = poll_peer_event(); break;
                    case 2: handled = poll_microphone(); break;
                    case 3: handled = poll_audio_notice(); break;
                    default: handled = poll_tick(); break;
                }
            }
            if (!handled) {
                std::optional<LoopClock::TimePoint> deadline;
                if (peer_) deadline = tick_.due();
                clock_->wait(*waker_, seen, deadline);
            }
        }
        shut_down();
    }

private:
    void emit(Event event) { (void)events_.send(std::move(event)); }

    void close(CloseReason reason) { close_reason_ = reason; }

    bool poll_input() {
        std::optional<Input> item;
        switch (input_.try_recv(item)) {
            case TryRecv::Empty: return false;
            case TryRecv::Closed: close(CloseReason::stdin_eof); return true;
            case TryRecv::Value: break;
        }
        std::visit(Overloaded{
                       [&](InputEof&) { close(CloseReason::stdin_eof); },
                       [&](InputTooLong&) {
                           emit(EventError{"stdin line exceeds " + std::to_string(MAX_LINE_BYTES) +
                                           " bytes; ignored"});
                       },
                       [&](InputLine& line) { handle_line(line.text); },
                   },
                   *item);
        return true;
    }

    void handle_line(std::string& text) {
        if (is_blank_line(text)) return;
        auto command = parse_command(text);
        if (!command) {
            emit(EventError{command.error()});
            return;
        }
        std::visit(Overloaded{
                       [&](CommandOffer&) { handle_offer(); },
                       [&](CommandAnswer& answer) { handle_answer(std::move(answer.sdp)); },
                       [&](CommandMute& mute) { mute_.set(clock_->now_ms(), mute.on); },
                       [&](CommandStop&) { close(CloseReason::stop); },
                   },
                   command.value());
    }

    void handle_offer() {
        if (peer_) {
            emit(EventError{"offer already created"});
            return;
        }
        auto started = start(*backend_, pipes_, audio_notice_sender_, peer_event_sender_, make_peer_);
        if (auto* failure = std::get_if<StartFailure>(&started)) {
            emit(EventError{std::move(failure->message)});
            close(failure->reason);
            return;
        }
        auto& parts = std::get<SessionParts>(started);
        peer_ = std::shared_ptr<Peer>(std::move(parts.peer));
        audio_ = std::move(parts.audio);
        encoder_.emplace(std::move(parts.encoder));
        emit(EventOffer{std::move(parts.offer_sdp)});
    }

    void handle_answer(std::string sdp) {
        if (!peer_) {
            emit(EventError{"answer before offer"});
            return;
        }
        if (answer_applied_) {
            emit(EventError{"answer already applied"});
            return;
        }
        auto applied = peer_->apply_answer(std::move(sdp));
        if (!applied) {
            emit(EventError{"answer rejected: " + applied.error()});
            close(CloseReason::answer_rejected);
            return;
        }
        answer_applied_ = true;
        follow_terms(applied.value());
        // Sending starts from the live microphone. What it captured before (while the peer
        // and the offer were prepared, while the answer was awaited) was never going to be
        // sent, so none of it counts as dropped.
        capture_.start_sending();
    }

    // What the answer asks of our Opus stream, before its first packet. With in-band FEC the
    // expected loss starts now and follows the remote's reports; without it the encoder
    // ignores them.
    void follow_terms(const OpusSendTerms& terms) {
        if (!encoder_) return;
        if (Status followed = encoder_->follow(terms); !followed) emit(EventError{followed.error()});
        if (!terms.inband_fec) return;
        expected_loss_.emplace(clock_->now_ms());
        apply_expected_loss();
    }

    void note_remote_loss(double fraction) {
        if (!expected_loss_) return;
        expected_loss_->report(fraction, clock_->now_ms());
        apply_expected_loss();
    }

    void apply_expected_loss() {
        const int percent = expected_loss_->percent();
        if (percent == applied_loss_percent_) return;
        if (Status set = encoder_->set_expected_loss(percent); !set) {
            emit(EventError{set.error()});
            return;
        }
        applied_loss_percent_ = percent;
    }

    bool poll_peer_event() {
        std::optional<PeerEvent> event;
        if (peer_events_.try_recv(event) != TryRecv::Value) return false;
        std::visit(Overloaded{
                       [&](PeerConnected&) { connected_ = true; },
                       [&](PeerDcOpen&) { dc_open_ = true; },
                       [&](PeerDcError& e) { emit(EventDcError{std::move(e.message)}); },
                       [&](PeerClosed& e) { close(e.reason); },
                       [&](PeerRemoteLoss& e) { note_remote_loss(e.fraction); },
                   },
                   *event);
        return true;
    }

    // What the devices tell while the session runs: an "error" that does not end it.
    bool poll_audio_notice() {
        std::optional<AudioNotice> notice;
        if (audio_notices_.try_recv(notice) != TryRecv::Value) return false;
        emit(EventError{"audio: " + notice->message});
        return true;
    }

    bool poll_microphone() {
        if (!peer_ || pipes_.capture->available() < FRAME_SAMPLES) return false;
        take_microphone_frames(clock_->now_ms());
        return true;
    }

    bool poll_tick() {
        if (!peer_) return false;
        const auto now_point = clock_->now();
        if (!tick_.ready(now_point)) return false;
        tick_.take(now_point);
        on_tick();
        return true;
    }

    // Every whole frame the microphone has completed, oldest first, as soon as the loop gets
    // to it: a late wake-up delays frames, it never sheds them. Each frame is measured and
    // judged by the echo gate and the mute flag at its own capture time, then (once the
    // answer is applied) encoded and sent. Afterwards the playback level is read for the gate.
    void take_microphone_frames(std::uint64_t now) {
        while (auto frame = capture_.next()) {
            // Its last sample was captured about as long ago as the audio queued behind it lasts.
            const std::uint64_t age = (frame->queued_behind + SAMPLES_PER_MS - 1) / SAMPLES_PER_MS;
            const std::uint64_t at = std::max(last_frame_at_, now > age ? now - age : 0);
            last_frame_at_ = at;
            fill_.frame_taken(at);

            const float level = rms_i16(frame->samples);
            const bool muted = mute_.at(at);
            const bool send_captured = !muted && gate_.allow_mic(at, level);
            if (answer_applied_ && encoder_) {
                send_frame(send_captured ? frame->samples : std::span<const std::int16_t>(silence_),
                           frame->lost_before);
            }
            const float counted = muted ? 0.0f : level;
            if (counted > peak_in_ || std::isnan(peak_in_)) peak_in_ = counted;
        }
        // A frame still to come was captured after the latest one, and no longer ago than the
        // capture ring holds.
        const std::uint64_t ring_ms = pipes_.capture->capacity() / SAMPLES_PER_MS;
        mute_.settle(std::max(last_frame_at_, now > ring_ms ? now - ring_ms : 0));
        play_level_ = pipes_.out_level->get_at(now);
        gate_.note_remote_level(now, play_level_);
    }

    void on_tick() {
        const std::uint64_t now = clock_->now_ms();
        // Frames completed by now belong to this tick's levels window, whichever source the
        // loop happened to look at first.
        take_microphone_frames(now);
        fill_silence(now);

        if (!ready_sent_ && answer_applied_ && connected_ && dc_open_) {
            ready_sent_ = true;
            emit(EventReady{});
            emit(EventPhase{reported_phase_});
        }
        if (ready_sent_) {
            const Phase phase = gate_.speaking(now) ? Phase::speaking : Phase::listening;
            if (phase != reported_phase_) {
                reported_phase_ = phase;
                emit(EventPhase{phase});
            }
        }

        ++tick_count_;
        if (tick_count_ % LEVELS_EVERY == 0) report_levels(play_level_);
    }

    // While the microphone delivers nothing, silence keeps the stream on the wall clock.
    void fill_silence(std::uint64_t now) {
        const std::uint32_t frames = fill_.due(now, pipes_.capture->produced());
        if (frames == 0) return;
        last_frame_at_ = std::max(last_frame_at_, fill_.covered());
        if (!answer_applied_ || !encoder_) return;
        for (std::uint32_t k = 0; k < frames; ++k) send_frame(silence_, 0);
    }

    // A frame that cannot be encoded is not sent; the next packet's timestamp skips it.
    void send_frame(std::span<const std::int16_t> pcm, std::uint32_t lost_before) {
        const std::uint64_t lost = unsent_samples_ + lost_before;
        auto packet = encoder_->encode(pcm);
        if (!packet) {
            emit(EventError{packet.error()});
            unsent_samples_ = lost + pcm.size();
            return;
        }
        unsent_samples_ = 0;
        auto sent = peer_->send_opus(
            std::move(packet).value(),
            static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, std::numeric_limits<std::uint32_t>::max())));
        if (!sent) write_diagnostic("send failed: " + sent.error());
    }

    void report_levels(float play_level) {
        const float in = peak_in_;
        const bool both_zero = in == 0.0f && play_level == 0.0f;
        if (!(both_zero && levels_were_zero_)) emit(EventLevels{in, play_level});
        levels_were_zero_ = both_zero;
        peak_in_ = 0.0f;

        if (const std::uint64_t dropped = capture_.take_dropped_frames(); dropped >= 1) {
            emit(EventDropped{dropped});
        }
    }

    // "closed" follows within CLOSE_WAIT_S, whatever hangs: the devices get AUDIO_STOP_WAIT of
    // it, the connection's close the rest.
    void shut_down() {
        const auto deadline = clock_->now() + CLOSE_WAIT_S;
        if (audio_) {
            (void)audio_->stop(AUDIO_STOP_WAIT);  // the devices stop first
            audio_.reset();
        }
        if (peer_) close_peer(std::exchange(peer_, nullptr), deadline);
        emit(EventClosed{*close_reason_});
    }

    // Runs the connection's close operation and waits for it until `deadline`, whatever it
    // does. A close that hangs is left to finish on its own thread, which keeps the peer alive
    // until then.
    void close_peer(std::shared_ptr<Peer> peer, LoopClock::TimePoint deadline) {
        auto done = std::make_shared<Waker>();
        const std::uint64_t seen = done->generation();
        std::thread closer([peer, done] {
            peer->close();
            done->notify();
        });
        while (done->generation() == seen && clock_->now() < deadline) {
            clock_->wait(*done, seen, deadline);
        }
        if (done->generation() != seen) {
            closer.join();
        } else {
            closer.detach();
        }
    }

    Receiver<Input> input_;
    Sender<Event> events_;
    Pipes pipes_;
    std::unique_ptr<AudioBackend> backend_;
    PeerFactory make_peer_;
    std::shared_ptr<LoopClock> clock_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    PeerEventSender peer_event_sender_;
    Receiver<PeerEvent> peer_events_;
    Sender<AudioNotice> audio_notice_sender_;
    Receiver<AudioNotice> audio_notices_;

    EchoGate gate_;
    TickSchedule tick_;
    CaptureReader capture_;
    SilenceFill fill_;
    MuteHistory mute_;
    std::shared_ptr<Peer> peer_;
    std::unique_ptr<AudioHandle> audio_;
    std::optional<Encoder> encoder_;
    std::optional<ExpectedLoss> expected_loss_;  // while the answer takes in-band FEC
    int applied_loss_percent_ = -1;
    const std::vector<std::int16_t> silence_ = std::vector<std::int16_t>(FRAME_SAMPLES, 0);

    bool answer_applied_ = false;
    bool connected_ = false;
    bool dc_open_ = false;
    bool ready_sent_ = false;
    Phase reported_phase_ = Phase::listening;
    bool levels_were_zero_ = false;
    std::uint32_t tick_count_ = 0;
    float peak_in_ = 0.0f;
    float play_level_ = 0.0f;                 // read after the latest frames
    std::uint64_t last_frame_at_ = 0;         // capture time of the latest frame taken
    std::uint64_t unsent_samples_ = 0;        // audio of frames not sent since the last packet
    std::optional<CloseReason> close_reason_;
};

}  // namespace

void run(SessionLoopArgs args) { SessionLoop(std::move(args)).run(); }

}  // namespace varnel
