#include "app/session_loop.hpp"

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/blank_line.hpp"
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
          tick_(clock_->now()) {
        auto [sender, receiver] = make_channel<PeerEvent>();
        peer_event_sender_ = std::move(sender);
        peer_events_ = std::move(receiver);
        input_.set_waker(waker_);
        peer_events_.set_waker(waker_);
    }

    void run() {
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> first_source(0, 2);
        while (!close_reason_) {
            const std::uint64_t seen = waker_->generation();
            const int first = first_source(rng);
            bool handled = false;
            for (int k = 0; k < 3 && !handled; ++k) {
                switch ((first + k) % 3) {
                    case 0: handled = poll_input(); break;
                    case 1: handled = poll_peer_event(); break;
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

    void close(std::string reason) { close_reason_ = std::move(reason); }

    bool poll_input() {
        std::optional<Input> item;
        switch (input_.try_recv(item)) {
            case TryRecv::Empty: return false;
            case TryRecv::Closed: close("stdin_eof"); return true;
            case TryRecv::Value: break;
        }
        std::visit(Overloaded{
                       [&](InputEof&) { close("stdin_eof"); },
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
                       [&](CommandMute& mute) { muted_ = mute.on; },
                       [&](CommandStop&) { close("stop"); },
                   },
                   command.value());
    }

    void handle_offer() {
        if (peer_) {
            emit(EventError{"offer already created"});
            return;
        }
        auto started = start(*backend_, pipes_, peer_event_sender_, make_peer_);
        if (auto* failure = std::get_if<StartFailure>(&started)) {
            emit(EventError{std::move(failure->message)});
            close(std::move(failure->reason));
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
            close("answer_rejected");
            return;
        }
        answer_applied_ = true;
        // Sending starts now. The microphone has been running since the session started, and
        // whatever it delivered meanwhile (a slow start, the sound server's late bursts, ticks
        // lost while the answer was awaited) is still queued: the loop takes one frame per
        // tick, never more, so that audio would stay ahead of live speech for the whole call.
        // Frames before the answer are never sent anyway: start from the live microphone.
        // Samples the full ring already refused stay counted as dropped.
        pipes_.capture->run_locked([](SampleRing& ring) { (void)ring.pop_up_to(ring.size()); });
    }

    bool poll_peer_event() {
        std::optional<PeerEvent> event;
        if (peer_events_.try_recv(event) != TryRecv::Value) return false;
        std::visit(Overloaded{
                       [&](PeerConnected&) { connected_ = true; },
                       [&](PeerDcOpen&) { dc_open_ = true; },
                       [&](PeerDcError& e) { emit(EventDcError{std::move(e.message)}); },
                       [&](PeerClosed& e) { close(std::move(e.reason)); },
                   },
                   *event);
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

    void on_tick() {
        const std::uint64_t now = clock_->now_ms();
        const float play_level = pipes_.out_level->get_at(now);
        gate_.note_remote_level(now, play_level);

        // The loop takes one frame per tick and never makes up a missed tick, so every tick
        // the system wakes too late, and every burst after a sound-server stall, would leave
        // audio queued ahead of live speech for the rest of the call. The backlog is bounded
        // instead: what lies beyond it is discarded oldest first and reported as dropped.
        auto frame = pipes_.capture
                         ->with_lock([](SampleRing& ring) {
                             auto taken = ring.pop_frame(FRAME_SAMPLES);
                             if (ring.size() > CAPTURE_BACKLOG_LIMIT) ring.drop_oldest_keeping(CAPTURE_BACKLOG_KEEP);
                             return taken;
                         })
                         .value_or(std::nullopt);
        float mic_level = 0.0f;
        bool send_captured = false;
        if (frame) {
            mic_level = rms_i16(*frame);
            send_captured = !muted_ && gate_.allow_mic(now, mic_level);
        }
        if (answer_applied_ && encoder_) {
            send_frame(send_captured ? std::span<const std::int16_t>(*frame)
                                     : std::span<const std::int16_t>(silence_));
        }

        const float counted = muted_ ? 0.0f : mic_level;
        if (counted > peak_in_ || std::isnan(peak_in_)) peak_in_ = counted;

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
        if (tick_count_ % LEVELS_EVERY == 0) report_levels(play_level);
    }

    void send_frame(std::span<const std::int16_t> pcm) {
        auto packet = encoder_->encode(pcm);
        if (!packet) {
            emit(EventError{packet.error()});
            return;
        }
        auto sent = peer_->send_opus(std::move(packet).value());
        if (!sent) write_diagnostic("send failed: " + sent.error());
    }

    void report_levels(float play_level) {
        const float in = peak_in_;
        const bool both_zero = in == 0.0f && play_level == 0.0f;
        if (!(both_zero && levels_were_zero_)) emit(EventLevels{in, play_level});
        levels_were_zero_ = both_zero;
        peak_in_ = 0.0f;

        auto dropped = pipes_.capture->with_lock(
            [](SampleRing& ring) { return ring.take_dropped_frames(FRAME_SAMPLES); });
        if (dropped && *dropped >= 1) emit(EventDropped{*dropped});
    }

    void shut_down() {
        audio_.reset();  // the devices stop first
        if (peer_) close_peer(std::exchange(peer_, nullptr));
        emit(EventClosed{*close_reason_});
    }

    // Runs the connection's close operation and waits for it at most CLOSE_WAIT_S, whatever
    // it does. A close that hangs is left to finish on its own thread, which keeps the peer
    // alive until then.
    void close_peer(std::shared_ptr<Peer> peer) {
        auto done = std::make_shared<Waker>();
        const std::uint64_t seen = done->generation();
        std::thread closer([peer, done] {
            peer->close();
            done->notify();
        });
        const auto deadline = clock_->now() + CLOSE_WAIT_S;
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

    EchoGate gate_;
    TickSchedule tick_;
    std::shared_ptr<Peer> peer_;
    std::unique_ptr<AudioHandle> audio_;
    std::optional<Encoder> encoder_;
    const std::vector<std::int16_t> silence_ = std::vector<std::int16_t>(FRAME_SAMPLES, 0);

    bool muted_ = false;
    bool answer_applied_ = false;
    bool connected_ = false;
    bool dc_open_ = false;
    bool ready_sent_ = false;
    Phase reported_phase_ = Phase::listening;
    bool levels_were_zero_ = false;
    std::uint32_t tick_count_ = 0;
    float peak_in_ = 0.0f;
    std::optional<std::string> close_reason_;
};

}  // namespace

void run(SessionLoopArgs args) { SessionLoop(std::move(args)).run(); }

}  // namespace varnel
