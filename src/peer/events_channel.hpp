// The watcher of the "oai-events" data channel.
//
// The remote service sends its own JSON events on that channel. watch_data_channel()
// connects the channel's open and message signals: opening sends DcOpen (once); every
// message, text or binary alike, that is valid UTF-8 and a JSON object with "type"
// "error" sends DcError with the text dc_error_message() picks out. Everything else is
// dropped silently, and the channel is never written. The signals fire on the stack's
// SCTP thread; each holds its own sender, and a send to a closed channel is ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "peer/gst_handle.hpp"
#include "peer/peer.hpp"

namespace varnel {

inline constexpr std::size_t MAX_DC_ERROR_CHARS = 2000;

// The error message carried by one events-channel message, or nothing when the message is
// not an error event: the string at "/error/message", else the string at "message", else
// the whole message as compact JSON with sorted keys; cut to 2000 Unicode scalar values.
std::optional<std::string> dc_error_message(std::string_view text);

void watch_data_channel(GstWebRTCDataChannel* channel, PeerEventSender events);

}  // namespace varnel
