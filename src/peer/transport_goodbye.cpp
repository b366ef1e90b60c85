#include "peer/transport_goodbye.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer/element_tree.hpp"

namespace varnel {
namespace {

// An SCTP packet's first chunk type follows its 12-byte common header (RFC 9260); the
// association ends with an ABORT chunk.
constexpr gsize SCTP_FIRST_CHUNK_OFFSET = 12;
constexpr std::uint8_t SCTP_CHUNK_ABORT = 6;
// The DTLS record type of an alert (RFC 6347), which close_notify is.
constexpr std::uint8_t DTLS_CONTENT_ALERT = 21;

// Every element inside `bin` (at any depth) made by `factory`, each once.
std::vector<gst::Element> find_elements(GstElement* bin, const char* factory) {
    std::vector<gst::Element> out;
    for_each_element(bin, [&](GstElement* element) {
        if (factory_name(element) != factory) return;
        for (const gst::Element& seen : out) {
            if (seen.get() == element) return;
        }
        out.push_back(gst::ref_handle(element));
    });
    return out;
}

// Waits, with a deadline, for a packet that a probe recognises to pass a pad.
class PacketWatch {
public:
    using Match = bool (*)(GstBuffer*);

    PacketWatch(GstElement* element, const char* pad_name, Match match)
        : state_(std::make_shared<State>()), pad_(gst_element_get_static_pad(element, pad_name)) {
        state_->match = match;
        if (!pad_) return;
        probe_ = gst_pad_add_probe(
            pad_.get(),
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            on_packet, new std::shared_ptr<State>(state_),
            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~PacketWatch() {
        if (probe_ != 0) gst_pad_remove_probe(pad_.get(), probe_);
    }
    PacketWatch(const PacketWatch&) = delete;
    PacketWatch& operator=(const PacketWatch&) = delete;

    bool seen() { return wait(std::chrono::steady_clock::now()); }

    bool wait(std::chrono::steady_clock::time_point deadline) {
        if (probe_ == 0) return false;
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_until(lock, deadline, [&] { return state_->seen; });
    }

private:
    struct State {
        Match match = nullptr;
        std::mutex mutex;
        std::condition_variable cv;
        bool seen = false;
    };

    static GstPadProbeReturn on_packet(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        bool matched = false;
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            matched = state.match(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
            for (guint i = 0; i < gst_buffer_list_length(list) && !matched; ++i) {
                matched = state.match(gst_buffer_list_get(list, i));
            }
        }
        if (matched) {
            {
                std::lock_guard lock(state.mutex);
                state.seen = true;
            }
            state.cv.notify_all();
        }
        return GST_PAD_PROBE_OK;
    }

    std::shared_ptr<State> state_;
    gst::Pad pad_;
    gulong probe_ = 0;
};

bool byte_at_is(GstBuffer* buffer, gsize offset, std::uint8_t value) {
    std::uint8_t byte = 0;
    return gst_buffer_extract(buffer, offset, &byte, 1) == 1 && byte == value;
}

bool is_sctp_abort(GstBuffer* buffer) {
    return byte_at_is(buffer, SCTP_FIRST_CHUNK_OFFSET, SCTP_CHUNK_ABORT);
}

bool is_dtls_alert(GstBuffer* buffer) { return byte_at_is(buffer, 0, DTLS_CONTENT_ALERT); }

}  // namespace

GoodbyeSent say_goodbye(GstElement* webrtc, GoodbyeSteps steps, std::chrono::milliseconds step_wait) {
    auto deadline = [&] { return std::chrono::steady_clock::now() + step_wait; };
    GoodbyeSent sent;
    std::vector<gst::Element> encoders = find_elements(webrtc, "dtlsenc");
    std::vector<gst::Element> sinks = find_elements(webrtc, "nicesink");
    // With one bundled transport there is one of each.
    if (encoders.size() != 1 || sinks.size() != 1) return sent;
    GstElement* dtls = encoders.front().get();
    // An alert arriving from the remote while we say goodbye is the remote closing (or
    // breaking off) first.
    std::vector<gst::Element> sources = find_elements(webrtc, "nicesrc");
    std::optional<PacketWatch> alert_received;
    if (sources.size() == 1) alert_received.emplace(sources.front().get(), "src", is_dtls_alert);

    if (steps.end_association) {
        std::vector<gst::Element> decoders = find_elements(webrtc, "sctpdec");
        if (decoders.size() == 1) {
            PacketWatch abort_sent(dtls, "sink", is_sctp_abort);
            // Stopping the decoder closes the shared association; the encoder keeps running
            // and sends the ABORT on.
            gst_element_set_state(decoders.front().get(), GST_STATE_READY);
            sent.association_ended = abort_sent.wait(deadline());
        }
    }

    // A connection the remote closed gets our close_notify in reply (RFC 5246 7.2.1).
    const std::string dtls_state = enum_nick(dtls, "connection-state");
    if (steps.close_dtls && (dtls_state == "connected" || dtls_state == "closed")) {
        PacketWatch alert_sent(sinks.front().get(), "sink", is_dtls_alert);
        gst::Pad sink(gst_element_get_static_pad(dtls, "sink"));
        // End-of-stream is serialised with the data on the pad, so the ABORT is encrypted
        // and sent before the alert.
        if (sink) gst_pad_send_event(sink.get(), gst_event_new_eos());
        sent.close_notify = alert_sent.wait(deadline());
    }
    sent.remote_closed_first = dtls_state == "closed" || (alert_received && alert_received->seen());
    return sent;
}

}  // namespace varnel
