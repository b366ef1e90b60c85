// The "oai-events" data channel and its watcher.
//
// The remote service sends its own JSON events on that channel. watch_data_channel()
// connects the channel's open and message signals: opening sends DcOpen (once); every
// message, text or binary alike, that is valid UTF-8 and a JSON object with "type"
// "error" sends DcError with the text dc_error_message() picks out. Everything else is
// dropped silently, and the channel is never written. The signals fire on the stack's
// SCTP thread; each holds its own sender, and a send to a closed channel is ignored.
//
// EventsChannel owns the channel for the peer: made on the caller's thread once the pipeline
// runs, watched as above, and closed at the end (close_and_wait(), the peer's shutdown), so the
// remote sees the channel go before the transport does.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "peer/gst_handle.hpp"
#include "peer/peer.hpp"
#include "util/channel.hpp"

namespace varnel {

inline constexpr std::size_t MAX_DC_ERROR_CHARS = 2000;

// The error message carried by one events-channel message, or nothing when the message is
// not an error event: the string at "/error/message", else the string at "message", else
// the whole message as compact JSON with sorted keys; cut to 2000 Unicode scalar values.
std::optional<std::string> dc_error_message(std::string_view text);

void watch_data_channel(GstWebRTCDataChannel* channel, PeerEventSender events);

class EventsChannel {
public:
    // Watches `channel`, sending what it reports on `events`.
    EventsChannel(gst::GstHandle<GstWebRTCDataChannel> channel, PeerEventSender events);

    // Whether the channel has ever been open (its association was up).
    bool opened() const;
    // Closes an open channel and waits until it is closed, at most `wait`.
    void close_and_wait(std::chrono::milliseconds wait);

private:
    struct State;
    gst::GstHandle<GstWebRTCDataChannel> channel_;
    std::shared_ptr<State> state_;
};

}  // namespace varnel
