/*
 * Connects to the desktop's GlobalShortcuts portal on the session bus through GDBus.
 * ShortcutPortal::open first reads the interface's version property to learn whether the portal
 * offers it, then sends CreateSession as a Request and hands the caller a PortalSession on
 * success. The PortalSession listens for Activated and Deactivated on the portal path, keeps only
 * those for its own session, and sends BindShortcuts as another Request. The bus reference taken
 * in open passes to the PortalSession, which closes the session and drops the reference when
 * destroyed.
 */
#include "global_shortcut_portal.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace shell {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// Shared by every token() call and atomic, so two calls never get the same number: successive
// tokens read "quorvel1", "quorvel2" and so on.
std::atomic<unsigned> next_token{0};

// Tokens name the request and session objects below our unique name, so a counter keeps them apart.
std::string token() { return fmt::format("quorvel{}", ++next_token); }

// Takes ownership of `e` and frees it; a null error gives "unknown error".
std::string error_text(GError* e) {
    std::string text = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return text;
}

// A portal call that answers through a Request object: the reply signal "Response" on a path made of our unique
// name and a token of ours, so the subscription is in place before the call goes out.
class Request {
public:
    using Done = std::function<void(Result<GVariant*>)>;  // the results vardict (borrowed), or why there are none

    // The Request owns itself from here on: it is deleted after `done` has run once through
    // finish. `args` is evaluated only after the subscription exists.
    static void send(GDBusConnection* bus, const char* method, const std::string& handle_token,
                     std::function<GVariant*()> args, Done done) {
        auto* r = new Request{bus, std::move(done)};
        // A unique name such as ":1.42" becomes "1_42", so the expected request path ends in
        // "/request/1_42/" followed by the token.
        std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the leading ':'
        std::replace(sender.begin(), sender.end(), '.', '_');
        const std::string path = fmt::format("{}/request/{}/{}", kPath, sender, handle_token);
        // The match is on the portal's bus name, the Request interface and this exact path, so
        // only this call's Response arrives here.
        r->subscription_ =
            g_dbus_connection_signal_subscribe(bus, kBusName, kRequest, "Response", path.c_str(), nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &Request::on_response, r, nullptr);
        // The "(o)" reply names the request object, but it is not read: the answer is matched only
        // by the path computed above.
        g_dbus_connection_call(bus, kBusName, kPath, kInterface, method, args(), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Request::on_called, r);
    }

private:
    // Holds its own reference so the connection stays valid until the destructor unsubscribes.
    Request(GDBusConnection* bus, Done done) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), done_(std::move(done)) {}
    // Unsubscribing here keeps a late Response from reaching a deleted Request.
    ~Request() {
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }

    // A successful call only confirms that the request started; the result comes later through
    // on_response. A failed call finishes at once with the error text.
    static void on_called(GObject* source, GAsyncResult* res, gpointer self) {
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
        auto* r = static_cast<Request*>(self);
        if (!reply) return r->finish(err(error_text(e)));
        g_variant_unref(reply);
    }

    // Code 0 carries the results, code 1 means the user declined, and any other code is reported
    // as the desktop ending the request.
    static void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                            gpointer self) {
        auto* r = static_cast<Request*>(self);
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &code, &results);
        if (code == 0) r->finish(Result<GVariant*>(results));
        else r->finish(err(code == 1 ? "the user declined" : "the desktop ended the request"));
        // The results are released after `done` returns, so `done` must take its own reference to
        // keep them.
        g_variant_unref(results);
    }

    // The guard lets `done` run only once, even if a call error and a Response both arrive.
    // Deletion waits for an idle turn because finish runs inside this object's own callbacks.
    void finish(Result<GVariant*> r) {
        if (finished_) return;
        finished_ = true;
        done_(std::move(r));
        // A call that failed may still see its subscription fire later; once finished the object goes.
        g_idle_add(
            +[](gpointer self) -> gboolean {
                delete static_cast<Request*>(self);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    GDBusConnection* bus_;
    Done done_;
    // Set by send right after construction.
    guint subscription_ = 0;
    bool finished_ = false;
};

// Owns the bus reference it is given and releases it in the destructor.
class PortalSession final : public ShortcutPortal {
public:
    PortalSession(GDBusConnection* bus, std::string session, KeyHandler on_key)
        : bus_(bus), session_(std::move(session)), on_key_(std::move(on_key)) {
        // Both subscriptions cover every session on the portal path; on_signal filters by session.
        for (const char* signal : {"Activated", "Deactivated"})
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kBusName, kInterface, signal, kPath,
                                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                        &PortalSession::on_signal, this, nullptr));
    }
    // Unsubscribing first means no signal reaches this object once it is gone. Close is sent
    // without a reply callback, and the bus reference is dropped after the call is queued.
    ~PortalSession() override {
        for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
        g_dbus_connection_call(bus_, kBusName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_object_unref(bus_);
    }

    // Each call gets a fresh handle token. The shortcuts move into the argument builder, and each
    // one's id also serves as its description.
    void bind(std::vector<Shortcut> shortcuts, std::function<void(Result<std::vector<std::string>>)> done) override {
        const std::string handle_token = token();
        auto args = [this, shortcuts = std::move(shortcuts), handle_token] {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            for (const auto& s : shortcuts) {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "description", g_variant_new_string(s.id.c_str()));
                g_variant_builder_add(&options, "{sv}", "preferred_trigger",
                                      g_variant_new_string(portal_trigger(s.accelerator).c_str()));
                g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &options);
            }
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
            return g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options);
        };
        Request::send(bus_, "BindShortcuts", handle_token, std::move(args),
                      [done = std::move(done)](Result<GVariant*> r) {
                          if (!r) return done(err(r.error()));
                          std::vector<std::string> bound;
                          // Null when the results lack "shortcuts" or hold it under another type;
                          // then `done` gets an empty list, not an error.
                          GVariant* list = g_variant_lookup_value(*r, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
                          if (list) {
                              GVariantIter it;
                              g_variant_iter_init(&it, list);
                              const char* id = nullptr;
                              GVariant* props = nullptr;
                              // `id` borrows from the list, and each `props` is a new reference
                              // released on every pass.
                              while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
                                  bound.emplace_back(id);
                                  g_variant_unref(props);
                              }
                              g_variant_unref(list);
                          }
                          done(std::move(bound));
                      });
    }

private:
    // The type check comes first, so a signal of any other shape is ignored instead of reaching
    // g_variant_get.
    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
                          gpointer self) {
        const char* session = nullptr;
        const char* id = nullptr;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
        g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        auto* s = static_cast<PortalSession*>(self);
        // The first argument is an object path, which the bus's argument match does not compare: checked here.
        if (s->session_ == session) s->on_key_(id, std::string_view(signal) == "Activated");
    }

    GDBusConnection* bus_;
    std::string session_;
    KeyHandler on_key_;
    std::vector<guint> subscriptions_;
};

}  // namespace

// Modifiers always come out in the order CTRL, ALT, SHIFT, LOGO: Control and Shift with keysym
// "slash" give "CTRL+SHIFT+slash", and no modifiers gives the keysym alone.
std::string portal_trigger(const Accelerator& a) {
    std::string out;
    if (a.modifiers & kControl) out += "CTRL+";
    if (a.modifiers & kAlt) out += "ALT+";
    if (a.modifiers & kShift) out += "SHIFT+";
    if (a.modifiers & kSuper) out += "LOGO+";
    return out + a.keysym;
}

// Each ending path that is reached calls `ready` and releases the bus reference unless a
// PortalSession took it.
void ShortcutPortal::open(KeyHandler on_key, std::function<void(std::unique_ptr<ShortcutPortal>, std::string)> ready) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return ready(nullptr, "no session bus: " + error_text(e));
    // The portal's version property exists only where the portal offers global shortcuts.
    struct Opening {
        GDBusConnection* bus;
        KeyHandler on_key;
        std::function<void(std::unique_ptr<ShortcutPortal>, std::string)> ready;
    };
    // Carries the bus reference and both callbacks across the two asynchronous steps; each ending
    // path deletes it.
    auto* o = new Opening{bus, std::move(on_key), std::move(ready)};
    // The probe waits at most 10000 ms for an answer.
    g_dbus_connection_call(
        bus, kBusName, kPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kInterface, "version"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Opening*>(data);
            GError* e = nullptr;
            GVariant* version = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
            if (!version) {
                o->ready(nullptr, "the desktop's portal has no global shortcuts: " + error_text(e));
                g_object_unref(o->bus);
                delete o;
                return;
            }
            g_variant_unref(version);
            const std::string handle_token = token();
            // A separate token names the session object, so its path differs from that of the
            // request.
            const std::string session_token = token();
            auto args = [handle_token, session_token] {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
                g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                      g_variant_new_string(session_token.c_str()));
                return g_variant_new("(a{sv})", &options);
            };
            Request::send(o->bus, "CreateSession", handle_token, std::move(args), [o](Result<GVariant*> r) {
                // The frontend answers the session's path as a string; the portal's text calls it an object path.
                const char* session = nullptr;
                // The handle is tried first as a string, then as an object path; `session` stays
                // null if neither matches.
                if (r && !g_variant_lookup(*r, "session_handle", "&s", &session))
                    g_variant_lookup(*r, "session_handle", "&o", &session);
                if (!r) o->ready(nullptr, "the desktop refused a global-shortcut session: " + r.error());
                else if (!session) o->ready(nullptr, "the desktop's global-shortcut session has no handle");
                else o->ready(std::make_unique<PortalSession>(o->bus, session, std::move(o->on_key)), {});
                if (!r || !session) g_object_unref(o->bus);
                delete o;
            });
        },
        o);
}

}  // namespace shell
