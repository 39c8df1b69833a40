/*
 * Takes screenshots through the desktop Screenshot portal over D-Bus, and chooses between that
 * portal and the X server for a given window. take_png connects to a bus and subscribes to the
 * Response signal on the request path it derives from its unique name and a token. It then calls
 * Screenshot and runs a private main loop until on_response or the timeout quits it. The response
 * code becomes an error, or on success the PNG is read from the named file and the file is
 * removed. Each call creates its own context and loop and releases them before returning.
 */
#include "screenshot_portal.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace platform {

namespace {

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// The desktop may ask the user before it takes the screenshot; a prompt left unanswered this long ends the call.
constexpr guint kAnswerSeconds = 120;

// Returns true when the variable is set and non-empty, and, if value is given, exactly equal to
// it.
bool set_in_environment(const char* name, const char* value = nullptr) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    return !value || std::strcmp(v, value) == 0;
}

// Takes ownership of error and frees it; a null error yields "unknown error".
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// What the portal's Response signal carried.
struct Answer {
    GMainLoop* loop = nullptr;
    bool answered = false;
    // Stays 2 unless a well-typed Response arrives. Any code other than 0 or 1 ends in the generic
    // failure branch of take_png.
    guint32 response = 2;
    std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    // Signals of another shape are ignored, so the loop keeps running until a valid Response
    // arrives or the timeout fires.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    // results comes back as a new reference, hence the unref below. The uri lookup borrows the
    // string, so it is copied into answer before that unref.
    g_variant_get(params, "(u@a{sv})", &answer->response, &results);
    const gchar* uri = nullptr;
    if (g_variant_lookup(results, "uri", "&s", &uri)) answer->uri = uri;
    g_variant_unref(results);
    answer->answered = true;
    // Quitting the loop returns control to the g_main_loop_run in take_png.
    g_main_loop_quit(answer->loop);
}

// Quits the loop without setting answered, which take_png reads as no answer. It returns
// G_SOURCE_REMOVE so it fires at most once.
gboolean on_no_answer(gpointer data) {
    g_main_loop_quit(static_cast<Answer*>(data)->loop);
    return G_SOURCE_REMOVE;
}

// The file a successful answer names: read, checked to be a PNG, then deleted (the screen's contents must not stay
// behind where the portal left them).
shell::Result<std::vector<std::uint8_t>> read_answer_file(const std::string& uri) {
    // Only file URIs convert: g_filename_from_uri returns null for other schemes and for malformed
    // text.
    if (uri.empty()) return shell::err("the desktop's screenshot portal sent no file");
    gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!name) return shell::err(fmt::format("the desktop's screenshot portal sent no local file: {}", uri));
    const std::string path = name;
    g_free(name);
    std::error_code ec;
    // Rejects missing paths, directories and other non-regular files before opening.
    if (!std::filesystem::is_regular_file(path, ec)) return shell::err(fmt::format("read {}", path));
    std::ifstream in(path, std::ios::binary);
    if (!in) return shell::err(fmt::format("read {}", path));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return shell::err(fmt::format("read {}", path));
    if (bytes.empty()) return shell::err("the desktop's screenshot portal produced an empty file");
    // The eight-byte PNG signature must lead the file; a shorter or different start is refused.
    static constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < sizeof kPngSignature ||
        !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()))
        return shell::err(fmt::format("the desktop's screenshot portal sent a file that is not a PNG image: {}", path));
    // A removal failure goes into ec and is ignored; the bytes are returned either way.
    std::filesystem::remove(path, ec);
    return bytes;
}

class DesktopScreenshotPortal : public ScreenshotPortal {
public:
    // An empty address: the session bus.
    explicit DesktopScreenshotPortal(std::string bus_address) : bus_address_(std::move(bus_address)) {}

    // The subscription is made before the Screenshot call so that a quick Response is not missed.
    // The loop runs only after the call has returned the request handle.
    shell::Result<std::vector<std::uint8_t>> take_png() override {
        GError* error = nullptr;
        // An empty address uses the shared session bus from g_bus_get_sync. Otherwise a private
        // connection registered as a message-bus client is opened, and it is closed at the end.
        GDBusConnection* bus = bus_address_.empty()
                                   ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                   : g_dbus_connection_new_for_address_sync(
                                         bus_address_.c_str(),
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error);
        if (!bus)
            return shell::err(
                fmt::format("no session bus to reach the desktop's screenshot portal: {}", take_error(error)));
        // The answer comes as a signal on the request's object, delivered to the context this thread iterates.
        GMainContext* context = g_main_context_new();
        // Pushed as the thread default so that the signal subscription made below dispatches its
        // callback into this context, which only this call iterates.
        g_main_context_push_thread_default(context);
        Answer answer;
        answer.loop = g_main_loop_new(context, FALSE);
        // For example, the unique name ":1.42" becomes sender "1_42", giving the request path
        // /org/freedesktop/portal/desktop/request/1_42/ followed by the token.
        std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the leading ':'
        std::replace(sender.begin(), sender.end(), '.', '_');
        // The pid plus a per-instance counter gives distinct request paths for successive calls.
        // The counter is atomic, so concurrent calls still draw different numbers.
        const std::string token = fmt::format("quorvel{}_{}", ::getpid(), ++requests_);
        std::string request = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
        guint subscription = subscribe(bus, request, answer);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // No interactive selection is requested, but the desktop may still prompt before taking
        // the screenshot.
        g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
        // The empty string is the parent window. The -1 timeout applies only to this call, which
        // returns just the request handle; the outcome arrives later as the Response signal.
        GVariant* reply =
            g_dbus_connection_call_sync(bus, kPortalBus, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
                                        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // A placeholder error that every branch below overwrites.
        shell::Result<std::vector<std::uint8_t>> result = shell::err("");
        if (!reply) {
            result = shell::err(call_error(error));
        } else {
            const gchar* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            if (request != handle) {  // a frontend older than request tokens names its own object
                g_dbus_connection_signal_unsubscribe(bus, subscription);
                request = handle;
                subscription = subscribe(bus, request, answer);
            }
            g_variant_unref(reply);
            // The timeout source lives in the private context so it can end the wait after
            // kAnswerSeconds. It is destroyed afterwards whether or not it fired.
            GSource* timeout = g_timeout_source_new_seconds(kAnswerSeconds);
            g_source_set_callback(timeout, on_no_answer, &answer, nullptr);
            g_source_attach(timeout, context);
            if (!answer.answered) g_main_loop_run(answer.loop);
            g_source_destroy(timeout);
            g_source_unref(timeout);
            if (!answer.answered) {
                // On timeout the request is closed, with a 5-second limit, so the desktop drops
                // its prompt. The reply and any error are discarded.
                g_dbus_connection_call_sync(bus, kPortalBus, request.c_str(), "org.freedesktop.portal.Request", "Close",
                                            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                result = shell::err(
                    fmt::format("the desktop's screenshot portal gave no answer within {} seconds", kAnswerSeconds));
            } else if (answer.response == 1) {
                result = shell::err("the screenshot was refused on the desktop's prompt");
            } else if (answer.response != 0) {
                result = shell::err("the desktop's screenshot portal could not take the screenshot");
            } else {
                result = read_answer_file(answer.uri);
            }
        }
        // Teardown runs on every path once the bus exists, in reverse order of setup:
        // subscription, loop, thread-default context, then the connection.
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        g_main_loop_unref(answer.loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        // Only the private connection is closed; the shared session bus is only unreferenced.
        if (!bus_address_.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return result;
    }

private:
    static guint subscribe(GDBusConnection* bus, const std::string& request, Answer& answer) {
        return g_dbus_connection_signal_subscribe(bus, kPortalBus, "org.freedesktop.portal.Request", "Response",
                                                  request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                  &answer, nullptr);
    }

    // Takes ownership of error. Two D-Bus error pairs get specific messages: no portal service on
    // the bus, or a portal lacking the Screenshot interface or method. Anything else keeps the raw
    // message.
    static std::string call_error(GError* error) {
        if (error && error->domain == G_DBUS_ERROR &&
            (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            g_error_free(error);
            return "this desktop runs no screenshot portal (xdg-desktop-portal is not on the session bus)";
        }
        if (error && error->domain == G_DBUS_ERROR &&
            (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
            g_error_free(error);
            return "this desktop's portal offers no screenshots (no screenshot backend for this desktop)";
        }
        return fmt::format("the desktop's screenshot portal failed: {}", take_error(error));
    }

    const std::string bus_address_;
    // Counter feeding the request token, shared by all calls on this instance.
    std::atomic<unsigned> requests_{0};
};

}  // namespace

// A Wayland GDK display decides at once. Otherwise the session environment is checked, so an X11
// client inside a Wayland session still gets the portal.
ScreenshotWay screenshot_way(const shell::NativeWindow* window) {
    GdkDisplay* display = window && window->native_handle()
                              ? gtk_widget_get_display(GTK_WIDGET(window->native_handle()))
                              : gdk_display_get_default();
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) return ScreenshotWay::Portal;
    if (set_in_environment("XDG_SESSION_TYPE", "wayland") || set_in_environment("WAYLAND_DISPLAY"))
        return ScreenshotWay::Portal;
    return ScreenshotWay::X11;
}

std::shared_ptr<ScreenshotPortal> desktop_screenshot_portal() {
    // One process-wide instance on the session bus, created on the first call.
    static const std::shared_ptr<ScreenshotPortal> portal = std::make_shared<DesktopScreenshotPortal>("");
    return portal;
}

// Each call builds a new instance; each take_png opens and closes its own connection to
// bus_address.
std::shared_ptr<ScreenshotPortal> screenshot_portal_at(const std::string& bus_address) {
    return std::make_shared<DesktopScreenshotPortal>(bus_address);
}

}  // namespace platform
