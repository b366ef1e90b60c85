// Owning handles for GLib and GStreamer references.
//
// Every reference the peer takes on a library object lives in one of these, so it is
// released where it was taken, on every path. `GstHandle<T>` adopts a reference (no extra
// ref is taken); `ref_handle` takes a new one on a borrowed pointer.
#pragma once

#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>

#include <memory>
#include <type_traits>

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

namespace varnel::gst {

// The GstObject types the peer holds (C structs: no inheritance to test for).
template <class T>
inline constexpr bool is_gst_object = false;
template <> inline constexpr bool is_gst_object<GstObject> = true;
template <> inline constexpr bool is_gst_object<GstElement> = true;
template <> inline constexpr bool is_gst_object<GstPad> = true;
template <> inline constexpr bool is_gst_object<GstBus> = true;
template <> inline constexpr bool is_gst_object<GstClock> = true;
template <> inline constexpr bool is_gst_object<GstWebRTCRTPTransceiver> = true;
template <> inline constexpr bool is_gst_object<GstWebRTCDataChannel> = true;
template <> inline constexpr bool is_gst_object<GstRTPHeaderExtension> = true;
template <> inline constexpr bool is_gst_object<GstPlugin> = true;

template <class T>
struct Unref;

template <class T>
    requires is_gst_object<T>
struct Unref<T> {
    void operator()(T* p) const { gst_object_unref(p); }
};
template <>
struct Unref<GstCaps> {
    void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
template <>
struct Unref<GstPromise> {
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
template <>
struct Unref<GstStructure> {
    void operator()(GstStructure* p) const { gst_structure_free(p); }
};
template <>
struct Unref<GstMessage> {
    void operator()(GstMessage* p) const { gst_message_unref(p); }
};
template <>
struct Unref<GstSample> {
    void operator()(GstSample* p) const { gst_sample_unref(p); }
};
template <>
struct Unref<GstBuffer> {
    void operator()(GstBuffer* p) const { gst_buffer_unref(p); }
};
template <>
struct Unref<GstSDPMessage> {
    void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
};
template <>
struct Unref<GstWebRTCSessionDescription> {
    void operator()(GstWebRTCSessionDescription* p) const {
        gst_webrtc_session_description_free(p);
    }
};
template <>
struct Unref<GError> {
    void operator()(GError* p) const { g_error_free(p); }
};
template <>
struct Unref<gchar> {
    void operator()(gchar* p) const { g_free(p); }
};
template <>
struct Unref<GObject> {
    void operator()(GObject* p) const { g_object_unref(p); }
};
template <>
struct Unref<GstIterator> {
    void operator()(GstIterator* p) const { gst_iterator_free(p); }
};

template <class T>
using GstHandle = std::unique_ptr<T, Unref<T>>;

// Adopts a reference the caller already owns (a "transfer full" return value).
template <class T>
GstHandle<T> adopt(T* p) {
    return GstHandle<T>(p);
}

// Takes a new reference on an object the caller only borrows.
template <class T>
    requires is_gst_object<T>
GstHandle<T> ref_handle(T* p) {
    return GstHandle<T>(p ? static_cast<T*>(gst_object_ref(p)) : nullptr);
}

using Element = GstHandle<GstElement>;

// A new element whose floating reference is sunk into the handle; adding it to a bin later
// takes the bin's own reference.
inline Element make_element(const char* factory, const char* name = nullptr) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (element) gst_object_ref_sink(element);
    return Element(element);
}
using Pad = GstHandle<GstPad>;
using Caps = GstHandle<GstCaps>;
using Promise = GstHandle<GstPromise>;
using Structure = GstHandle<GstStructure>;
using Message = GstHandle<GstMessage>;
using Sample = GstHandle<GstSample>;
using SdpMessage = GstHandle<GstSDPMessage>;
using SessionDescription = GstHandle<GstWebRTCSessionDescription>;
using ErrorHandle = GstHandle<GError>;
using String = GstHandle<gchar>;

}  // namespace varnel::gst
