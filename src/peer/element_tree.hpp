// Looking into webrtcbin's own elements, which it builds and names itself: which factory
// made an element, every element inside a bin, and the nick of an enum property. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "peer/gst_handle.hpp"

namespace varnel {

// "nicesink", "dtlssrtpdec", ...; empty when unknown.
inline std::string factory_name(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    return name ? name : "";
}

// Calls `visit` for every element inside `bin`, at any depth (not for `bin` itself). If the
// bin changes meanwhile the walk starts over, so an element may be visited twice.
inline void for_each_element(GstElement* bin, const std::function<void(GstElement*)>& visit) {
    if (!GST_IS_BIN(bin)) return;
    gst::GstHandle<GstIterator> it(gst_bin_iterate_recurse(GST_BIN(bin)));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it.get(), &item)) {
            case GST_ITERATOR_OK:
                visit(GST_ELEMENT(g_value_get_object(&item)));
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC: gst_iterator_resync(it.get()); break;
            default: done = true; break;
        }
    }
    g_value_unset(&item);
}

// The nick of an enum-typed property's current value ("connected", "closed", ...); empty
// when the object has no such enum property.
inline std::string enum_nick(gpointer object, const char* property) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
    if (!pspec || !G_IS_PARAM_SPEC_ENUM(pspec)) return {};
    gint value = 0;
    g_object_get(object, property, &value, nullptr);
    GEnumValue* entry = g_enum_get_value(G_PARAM_SPEC_ENUM(pspec)->enum_class, value);
    return entry ? entry->value_nick : "";
}

}  // namespace varnel
