/*
 * Turns the events data channel's signals into peer events and lets the owner close that channel
 * at shutdown. watch_data_channel connects three handlers, and each gets its own heap state
 * through connect_owned: on_open sends DcOpen, and both message signals feed handle_message, which
 * forwards what dc_error_message extracts. EventsChannel also listens to ready-state
 * notifications. It records whether the channel ever opened and wakes a Waker that close_and_wait
 * sleeps on until the channel reaches closed.
 */
#include "peer/events_channel.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "peer/signal.hpp"
#include "protocol/json_reader.hpp"

namespace varnel {
namespace {

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The comparison happens before the increment, so the lead byte of scalar number
        // max_chars+1 cuts the text just before it, and a multi-byte scalar is never split. With
        // max 2, "héllo" counts h, then é (two bytes), and the first l cuts at byte 3, giving
        // "hé".
        if (lead && chars++ == max_chars) {
            text.resize(i);
            break;
        }
    }
    return text;
}

struct OpenState {
    PeerEventSender events;
    std::atomic<bool> opened{false};
};

struct MessageState {
    PeerEventSender events;
};

void handle_message(const MessageState& state, const char* data, std::size_t size) {
    // Messages that are not valid UTF-8 are dropped before any JSON parsing.
    if (!g_utf8_validate_len(data, size, nullptr)) return;
    if (auto message = dc_error_message(std::string_view(data, size))) {
        state.events.send(PeerDcError{std::move(*message)});
    }
}

void on_open(GstWebRTCDataChannel* /*channel*/, gpointer user_data) {
    auto* state = static_cast<OpenState*>(user_data);
    // exchange returns the previous value, so a repeated on-open signal sends nothing more.
    if (!state->opened.exchange(true)) state->events.send(PeerDcOpen{});
}

void on_message_string(GstWebRTCDataChannel* /*channel*/, gchar* text, gpointer user_data) {
    if (!text) return;
    handle_message(*static_cast<MessageState*>(user_data), text, std::strlen(text));
}

void on_message_data(GstWebRTCDataChannel* /*channel*/, GBytes* bytes, gpointer user_data) {
    gsize size = 0;
    // A null GBytes becomes an empty message of size 0.
    const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    handle_message(*static_cast<MessageState*>(user_data), static_cast<const char*>(data ? data : ""),
                   size);
}

}  // namespace

std::optional<std::string> dc_error_message(std::string_view text) {
    Result<nlohmann::json> parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    const nlohmann::json& value = parsed.value();
    if (!value.is_object()) return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "error") {
        return std::nullopt;
    }

    const nlohmann::json* found = nullptr;
    // contains() with a pointer tests the nested path without throwing, so at() runs only when
    // "/error/message" exists.
    static const nlohmann::json::json_pointer error_message("/error/message");
    if (value.contains(error_message)) {
        found = &value.at(error_message);
    } else if (auto top = value.find("message"); top != value.end()) {
        found = &*top;
    }

    std::string message;
    // A non-string message, such as a number or an object, is not used; the whole event is dumped
    // instead.
    if (found && found->is_string()) {
        message = found->get<std::string>();
    } else {
        // Compact, keys in ascending order (the object type is an ordered map).
        message = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return first_chars(std::move(message), MAX_DC_ERROR_CHARS);
}

// What the channel's state notifications leave for the peer's shutdown.
struct EventsChannel::State {
    std::atomic<bool> opened{false};
    Waker changed;
};

namespace {

GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state;
}

}  // namespace

EventsChannel::EventsChannel(gst::GstHandle<GstWebRTCDataChannel> channel, PeerEventSender events)
    : channel_(std::move(channel)), state_(std::make_shared<State>()) {
    watch_data_channel(channel_.get(), std::move(events));
    auto on_ready_state = [](GstWebRTCDataChannel* changed, GParamSpec* /*pspec*/, gpointer data) {
        // The signal data is its own shared_ptr copy, so State stays alive for the connection
        // independently of this object's lifetime.
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        // opened is only ever set to true, so it keeps reporting true after the channel closes.
        if (ready_state(changed) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) state.opened.store(true);
        // Every ready-state change wakes the waiter, not only the change to closed; close_and_wait
        // rechecks the state itself.
        state.changed.notify();
    };
    connect_owned(channel_.get(), "notify::ready-state",
                  G_CALLBACK(+on_ready_state),
                  std::make_unique<std::shared_ptr<State>>(state_));
}

bool EventsChannel::opened() const { return state_->opened.load(); }

void EventsChannel::close_and_wait(std::chrono::milliseconds wait) {
    // Only an open channel is closed; connecting, closing or closed channels return at once
    // without waiting.
    if (ready_state(channel_.get()) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The generation is read before close is requested, so a change that lands before the first
    // wait still ends that wait.
    std::uint64_t seen = state_->changed.generation();
    gst_webrtc_data_channel_close(channel_.get());
    while (ready_state(channel_.get()) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED &&
           std::chrono::steady_clock::now() < deadline) {
        // Returns on any change or at the deadline; the loop condition then decides, so it ends
        // when the channel is closed or time is up.
        state_->changed.wait_until(seen, deadline);
        seen = state_->changed.generation();
    }
}

void watch_data_channel(GstWebRTCDataChannel* channel, PeerEventSender events) {
    auto open_state = std::make_unique<OpenState>();
    open_state->events = events;
    // The open state gets a copy of the sender; the last connection below takes the moved
    // original.
    connect_owned(channel, "on-open", G_CALLBACK(on_open), std::move(open_state));
    // Text and binary messages carry the same JSON; both go the same way. Each signal owns
    // its own copy of the sender.
    connect_owned(channel, "on-message-string", G_CALLBACK(on_message_string),
                  std::make_unique<MessageState>(MessageState{events}));
    connect_owned(channel, "on-message-data", G_CALLBACK(on_message_data),
                  std::make_unique<MessageState>(MessageState{std::move(events)}));
}

}  // namespace varnel
