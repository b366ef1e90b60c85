// Connecting GObject signals to handlers that own their state.
//
// connect_owned() hands a heap object to the signal as user data; GLib destroys it with
// the handler's closure (when the handler is disconnected or the object finalised), after
// any running invocation has returned. Handlers therefore never see freed state.
#pragma once

#include <glib-object.h>

#include <memory>

namespace varnel {

template <class State>
gulong connect_owned(gpointer instance, const char* signal, GCallback callback,
                     std::unique_ptr<State> state) {
    auto destroy = [](gpointer data, GClosure* /*closure*/) {
        std::unique_ptr<State> owned(static_cast<State*>(data));
    };
    return g_signal_connect_data(instance, signal, callback, state.release(), destroy,
                                 GConnectFlags{});
}

}  // namespace varnel
