// The Screenshot portal's client against a stand-in portal on a private bus: what each answer of the desktop becomes,
// and which file it reads and deletes.
#include "support/files.hpp"
#include "support/wait.hpp"

#include "platform/screenshot_portal.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A bus of this test alone, that starts nothing on demand, so no real portal can answer in the stand-in's place.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) : dir_(dir) {
        std::ofstream(dir / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        // `--fork` lets `std::system` return once the daemon runs in the background, and
        // `--print-pid=3` with `3>` writes its pid into bus.pid for the destructor.
        const std::string command = "dbus-daemon --config-file=" + (dir / "bus.conf").string() +
                                    " --fork --print-pid=3 3>" + (dir / "bus.pid").string();
        started_ = std::system(command.c_str()) == 0;
        // Only a zero exit of the command counts as started; otherwise `pid_` stays 0 and the
        // destructor signals nothing.
        if (started_) pid_ = std::stoi(test_support::read_file(dir / "bus.pid"));
    }
    ~PrivateBus() {
        // Stops the forked daemon, which would otherwise outlive the test.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool started() const { return started_; }
    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

private:
    fs::path dir_;
    bool started_ = false;
    int pid_ = 0;
};

// What the stand-in portal answers a Screenshot call with: a response code and, when not empty, the "uri" result.
struct Script {
    guint32 response = 0;
    std::string uri;
};

// A stand-in of xdg-desktop-portal's Screenshot portal, on a thread of its own: it answers each call with its
// request object, then sends that request's Response signal as `script` says.
class StandInPortal {
public:
    // Blocks until `run` has connected and tried to take the name, so `owns_the_name()` is settled
    // when construction returns.
    StandInPortal(const std::string& address, Script script) : script_(std::move(script)) {
        thread_ = std::thread([this, address] { run(address); });
        test_support::wait_until([this] { return ready_.load(); });
    }
    ~StandInPortal() {
        // `run` sets `loop_` before `ready_`, so once the constructor has returned this quits the
        // running loop and `join` can finish.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owns_the_name() const { return owned_.load(); }
    int calls() const { return calls_.load(); }

private:
    void run(const std::string& address) {
        // A context of this thread, pushed as thread-default before the connection is made, so
        // calls on the connection are dispatched by this thread's loop.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        bus_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        if (bus_) {
            static const char* const kXml =
                "<node><interface name='org.freedesktop.portal.Screenshot'><method name='Screenshot'>"
                "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>"
                "</method></interface></node>";
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
            // Only method calls are handled; the object has no properties.
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // The stand-in of the case before may not have left the name yet.
            owned_ = test_support::wait_until([this] {
                GVariant* reply = g_dbus_connection_call_sync(
                    bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
                guint32 answer = 0;
                if (reply) {
                    g_variant_get(reply, "(u)", &answer);
                    g_variant_unref(reply);
                }
                return answer == 1;  // the primary owner
            });
        } else {
            g_error_free(error);
        }
        // Set whether or not the connection or the name worked, so the constructor's wait always
        // ends.
        ready_ = true;
        g_main_loop_run(loop_);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StandInPortal*>(data);
        ++self->calls_;
        GVariant* options = nullptr;
        const gchar* parent = nullptr;
        // `&s` borrows the parent string from `params`; `@a{sv}` hands back `options` as its own
        // reference, released below once the token is read.
        g_variant_get(params, "(&s@a{sv})", &parent, &options);
        const gchar* token = "t";
        // With no `handle_token` in the options, the token stays "t".
        g_variant_lookup(options, "handle_token", "&s", &token);
        // The unique name without its first character, dots turned to underscores: ":1.42" becomes
        // "1_42", giving the request path .../request/1_42/<token>.
        std::string name = sender + 1;
        for (char& c : name)
            if (c == '.') c = '_';
        const std::string request = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
        g_variant_unref(options);
        // The reply with the request path goes out before the Response signal, so the client gets
        // the path first.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // An empty `uri` leaves the results without a "uri" key, as the "no file named" case
        // needs.
        if (!self->script_.uri.empty())
            g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(self->script_.uri.c_str()));
        // Addressed to the caller only, on the request object path it was just given.
        g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", self->script_.response, &results), nullptr);
    }

    Script script_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> ready_{false}, owned_{false};
    std::atomic<int> calls_{0};
};

// The bytes the "a PNG" case writes to the file and expects back unchanged.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

TEST(ScreenshotPortal, EachAnswerOfTheDesktop) {
    const fs::path dir = test_support::fresh_dir("portal");
    PrivateBus bus(dir);
    ASSERT_TRUE(bus.started());
    const fs::path shot = dir / "Screenshot.png";
    const std::string uri = "file://" + shot.string();
    struct Case {
        const char* what;
        Script script;
        std::string file;      // written before the call; empty: none
        std::string expected;  // the bytes, or the error
        bool file_left;
    };
    // The script's response code picks the outcome: 1 gives the refusal, 2 the failure, 0 leads to
    // reading the named file.
    const Case cases[] = {
        {"a PNG", {0, uri}, kPng, kPng, false},
        {"refused on the prompt", {1, ""}, "", "the screenshot was refused on the desktop's prompt", false},
        {"failed", {2, ""}, "", "the desktop's screenshot portal could not take the screenshot", false},
        {"no file named", {0, ""}, "", "the desktop's screenshot portal sent no file", false},
        {"not a local file",
         {0, "https://example.invalid/shot.png"},
         "",
         "the desktop's screenshot portal sent no local file: https://example.invalid/shot.png",
         false},
        {"the file is missing", {0, uri}, "", "read " + shot.string(), false},
        // Not what a screenshot is: refused, and left where it was (it may be anything of the user's).
        {"not a PNG",
         {0, uri},
         "just text",
         "the desktop's screenshot portal sent a file that is not a PNG image: " + shot.string(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears any file a previous case left, so each case starts from only its own `file`.
        fs::remove(shot);
        if (!c.file.empty()) std::ofstream(shot, std::ios::binary) << c.file;
        StandInPortal portal(bus.address(), c.script);
        ASSERT_TRUE(portal.owns_the_name());
        // Connects to the private bus directly instead of the session bus.
        auto r = platform::screenshot_portal_at(bus.address())->take_png();
        // A result is compared as its bytes, an error as its message, in one expectation.
        EXPECT_EQ(r.ok() ? std::string(r->begin(), r->end()) : r.error(), c.expected);
        // `take_png` makes exactly one Screenshot call, whatever the answer.
        EXPECT_EQ(portal.calls(), 1);
        // The file is gone after every case except "not a PNG", whether the client deleted it or
        // it never existed.
        EXPECT_EQ(fs::exists(shot), c.file_left);
    }
    std::ofstream(shot, std::ios::binary).flush();  // an empty file the portal names
    {
        StandInPortal portal(bus.address(), {0, uri});
        auto r = platform::screenshot_portal_at(bus.address())->take_png();
        EXPECT_EQ(r.ok() ? "bytes" : r.error(), "the desktop's screenshot portal produced an empty file");
    }
}

TEST(ScreenshotPortal, NoPortalOnTheBus) {
    const fs::path dir = test_support::fresh_dir("portal-none");
    PrivateBus bus(dir);
    ASSERT_TRUE(bus.started());
    auto r = platform::screenshot_portal_at(bus.address())->take_png();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "this desktop runs no screenshot portal (xdg-desktop-portal is not on the session bus)");
}

}  // namespace
