// The GStreamer plugins a peer uses, found and loaded by file.
//
// GStreamer's registry loads every installed plugin into the process whenever its cache is
// missing or stale (the first start after any GStreamer update, every new user): hundreds of
// libraries that then stay for the whole call. So the peer stack runs with the registry off
// and loads exactly these plugin files itself, on every start alike. A plugin is looked for,
// in order, in the folder "gstreamer-1.0" next to the libgstreamer this process loaded (where
// a relocated GStreamer, such as macOS's framework, keeps them) and in the plugin folder of
// the GStreamer the helper was built against; its file is "libgst<name>.so" (".dylib" too on
// macOS). Pure file-system look-ups; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// What webrtcbin builds: queue, capsfilter, funnel and clocksync (coreelements); webrtcbin;
// the data channel's appsrc and appsink (app); the ICE source and sink (nice, from libnice);
// rtpbin and its parts, rtpfunnel and the header extensions (rtpmanager); the Opus payloader,
// the FEC and RED elements (rtp); DTLS; SRTP; SCTP.
inline constexpr std::array<std::string_view, 9> PEER_PLUGINS{
    "coreelements", "webrtc", "app", "nice", "rtpmanager", "rtp", "dtls", "srtp", "sctp"};

// The folders to look in, in order.
std::vector<std::string> plugin_folders();

// The file of plugin `name` in the first of `folders` that has one.
std::optional<std::string> find_plugin_file(std::string_view name, const std::vector<std::string>& folders);

}  // namespace varnel
