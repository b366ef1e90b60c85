#include "peer/stream_priority.hpp"

#include <string_view>

#include "util/realtime.hpp"

namespace varnel {
namespace {

std::string_view factory_name(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory ? GST_OBJECT_NAME(factory) : "";
}

bool inside_webrtcbin(GstElement* element) {
    for (GstObject* parent = GST_OBJECT_PARENT(element); parent; parent = GST_OBJECT_PARENT(parent)) {
        if (GST_IS_ELEMENT(parent) && factory_name(GST_ELEMENT(parent)) == "webrtcbin") return true;
    }
    return false;
}

}  // namespace

bool task_carries_audio(GstElement* owner) {
    if (!owner) return false;
    const std::string_view factory = factory_name(owner);
    // The data channel's association; DTLS's own records (the handshake and the data channel:
    // SRTP leaves on the sender's thread); the jitter buffer, left idle by the receive tap.
    if (factory == "sctpenc" || factory == "sctpdec" || factory == "dtlsenc" || factory == "rtpjitterbuffer") {
        return false;
    }
    // webrtcbin's own sources feed its data channels.
    return !(factory == "appsrc" && inside_webrtcbin(owner));
}

void apply_stream_priority(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAM_STATUS) return;
    GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(message, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_ENTER && task_carries_audio(owner)) {
        (void)make_current_thread_realtime();
    } else if (type == GST_STREAM_STATUS_TYPE_LEAVE) {
        drop_current_thread_realtime();
    }
}

}  // namespace varnel
