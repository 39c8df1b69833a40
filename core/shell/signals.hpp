// Data handed to a GLib signal handler for the life of its connection, so a handler is given what it works on
// instead of looking it up.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell {

// Connects `handler` to `signal` of `instance` with `data` as its last argument. The connection owns `data`: it is
// deleted when the connection goes (the instance finalised, or the handler disconnected).
template <class Data>
gulong connect_owned(gpointer instance, const char* signal, GCallback handler, Data* data) {
    return g_signal_connect_data(
        instance, signal, handler, data, [](gpointer d, GClosure*) { delete static_cast<Data*>(d); }, GConnectFlags(0));
}

// Connects `handler` with a reference of its own to `context`, shared with the other connections made for the same
// object; the handler reads it with `shared_context<Context>(data)`.
template <class Context>
gulong connect_shared(gpointer instance, const char* signal, GCallback handler, std::shared_ptr<Context> context) {
    return connect_owned(instance, signal, handler, new std::shared_ptr<Context>(std::move(context)));
}

template <class Context>
Context& shared_context(gpointer data) {
    return **static_cast<std::shared_ptr<Context>*>(data);
}

}  // namespace shell
