#include "gtk_app.hpp"

#include "drops.hpp"
#include "plugins.hpp"
#include "script_queue.hpp"

#include "platform/file.hpp"
#include "platform/gl_renderer.hpp"
#include "platform/instance.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

namespace shell {

namespace {

constexpr const char* kScheme = "quorvel";

// How long an exit waits for the web views to take what was sent to them before.
constexpr std::chrono::milliseconds kExitGrace{2000};

// How long a second launch on a profile keeps asking the instance that holds it to show itself; longer than an exit
// takes (kExitGrace), so a launch during the holder's exit takes the profile over instead.
constexpr std::chrono::milliseconds kInstanceWait{10000};

// The page bridge, injected into every page before its own scripts.
constexpr const char* kBridgeScript =
#include "bridge.js.inc"
    ;

// The origin (scheme, host and port) of a URI, lower-cased; empty when it has none.
std::string origin_of(const char* uri) {
    if (!uri) return {};
    GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!u) return {};
    std::string origin;
    if (const char* host = g_uri_get_host(u); host && *host) {
        origin = fmt::format("{}://{}", g_uri_get_scheme(u), host);
        if (g_uri_get_port(u) > 0) origin += fmt::format(":{}", g_uri_get_port(u));
        for (char& c : origin) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    g_uri_unref(u);
    return origin;
}

// A fresh secret per process for the bridge of the application's own page.
std::string page_key() {
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", rd());
    return key;
}

// Taken while the executable's statics initialise, before main.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

class GtkApp;

// A window of the shell. GTK destroys the widget when the window closes; the shell then forgets it (`forget`),
// and from then on every query answers as for a hidden window and every action fails, so nothing touches the
// freed widget.
class GtkWindowImpl : public Window {
public:
    GtkWindowImpl(std::string label, GtkWindow* w, WebKitWebView* view)
        : label_(std::move(label)), w_(w), view_(view) {}

    const std::string& label() const override { return label_; }
    std::string title() const override {
        const char* t = w_ ? gtk_window_get_title(w_) : nullptr;
        return t ? t : "";
    }
    bool is_visible() const override { return w_ && gtk_widget_get_visible(GTK_WIDGET(w_)); }
    bool is_focused() const override { return w_ && gtk_window_is_active(w_); }
    bool is_maximized() const override { return w_ && gtk_window_is_maximized(w_); }
    bool is_fullscreen() const override {
        GdkWindow* gw = w_ ? gtk_widget_get_window(GTK_WIDGET(w_)) : nullptr;
        return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    }
    bool is_decorated() const override { return w_ && gtk_window_get_decorated(w_); }
    bool is_always_on_top() const override { return on_top_; }
    double scale_factor() const override { return w_ ? gtk_widget_get_scale_factor(GTK_WIDGET(w_)) : 1.0; }
    LogicalSize inner_size() const override {
        int width = 0, height = 0;
        if (w_) gtk_window_get_size(w_, &width, &height);
        return {double(width), double(height)};
    }
    PhysicalPosition outer_position() const override {
        if (!w_) return {0, 0};
        int x = 0, y = 0;
        gtk_window_get_position(w_, &x, &y);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
        return {x * s, y * s};
    }

    Result<void> show() override {
        if (!w_) return gone();
        gtk_widget_show_all(GTK_WIDGET(w_));
        gtk_window_present(w_);
        return {};
    }
    Result<void> hide() override {
        if (!w_) return gone();
        gtk_widget_hide(GTK_WIDGET(w_));
        return {};
    }
    Result<void> set_focus() override {
        if (!w_) return gone();
        gtk_window_present(w_);
        return {};
    }
    Result<void> set_size(LogicalSize s) override {
        if (!w_) return gone();
        gtk_window_resize(w_, std::max(1, int(s.width + 0.5)), std::max(1, int(s.height + 0.5)));
        return {};
    }
    Result<void> set_always_on_top(bool on) override {
        if (!w_) return gone();
        gtk_window_set_keep_above(w_, on);
        on_top_ = on;
        return {};
    }
    Result<void> set_position(PhysicalPosition p) override {
        if (!w_) return gone();
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
        gtk_window_move(w_, p.x / s, p.y / s);
        return {};
    }
    Result<void> set_maximized(bool on) override {
        if (!w_) return gone();
        on ? gtk_window_maximize(w_) : gtk_window_unmaximize(w_);
        return {};
    }
    Result<void> set_fullscreen(bool on) override {
        if (!w_) return gone();
        on ? gtk_window_fullscreen(w_) : gtk_window_unfullscreen(w_);
        return {};
    }
    Result<void> set_decorated(bool on) override {
        if (!w_) return gone();
        gtk_window_set_decorated(w_, on);
        return {};
    }
    Result<void> start_dragging() override {
        if (!w_) return gone();
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w_));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return err("no pointer device");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w_, 1, x, y, GDK_CURRENT_TIME);
        return {};
    }
    Result<void> close() override {
        if (!w_) return gone();
        gtk_window_close(w_);
        return {};
    }
    void* native_handle() const override { return w_; }

    WebKitWebView* view() const { return view_; }
    // Called when GTK destroys the widget.
    void forget() {
        w_ = nullptr;
        view_ = nullptr;
    }

private:
    Result<void> gone() const { return err(fmt::format("window {} is closed", label_)); }

    std::string label_;
    GtkWindow* w_;
    WebKitWebView* view_;
    bool on_top_ = false;
};

class GtkApp : public AppHandle {
public:
    GtkApp(AppConfig config, Capability capability, std::span<const EmbeddedAsset> assets,
           std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup, CommandHandler handler,
           WindowEventHook window_event)
        : config_(std::move(config)),
          assets_(assets),
          plugins_(std::move(plugins)),
          setup_(std::move(setup)),
          window_event_(std::move(window_event)),
          dispatcher_(std::move(capability), &plugins_, std::move(handler)),
          runtime_(std::make_unique<Runtime>(2, 4)),
          origin_(config_.dev_url ? origin_of(config_.dev_url->c_str()) : origin_of(embedded_page_uri("").c_str())),
          key_(page_key()) {
        for (auto& p : plugins_) p->configure(dispatcher_.capability());
    }

    // AppHandle ------------------------------------------------------------------------------------------------
    void emit(const std::string& event, const OJson& payload) override {
        std::string item;
        try {
            item = page_item::event(event, payload);
        } catch (...) {
            return;  // a payload that cannot be written is dropped, like any failed emission
        }
        deliver(nullptr, std::move(item));
    }

    std::shared_ptr<Window> get_window(const std::string& label) override {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }

    std::vector<std::shared_ptr<Window>> windows() override {
        std::lock_guard lock(mu_);
        std::vector<std::shared_ptr<Window>> out;
        for (auto& [l, w] : windows_) out.push_back(w);
        return out;
    }

    Result<std::filesystem::path> app_data_dir() override { return user_dir(g_get_user_data_dir(), "data"); }
    Result<std::filesystem::path> app_config_dir() override { return user_dir(g_get_user_config_dir(), "config"); }

    // The exit waits for the page: what was sent to the views before the request (above all the reply to the
    // command that asked for the exit) is evaluated first, for at most kExitGrace, so a web process that no longer
    // answers cannot keep the application alive.
    void request_exit(int status) override {
        run_on_main([this, status] { exit_after_delivery(status); });
    }

    void run_on_main(std::function<void()> fn) override {
        auto* boxed = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    StateRegistry& state() override { return state_; }
    Runtime& runtime() override { return *runtime_; }
    const AppConfig& config() const override { return config_; }

    // Start-up ------------------------------------------------------------------------------------------------
    [[noreturn]] void run() {
        const int instance_fd = claim_profile();
        if (!gtk_init_check(nullptr, nullptr)) {
            std::cerr << "error while running the application: failed to initialise GTK (no display?)" << std::endl;
            std::abort();
        }
        create_context();
        for (const auto& wc : config_.windows) {
            auto r = create_window(wc);
            if (!r) {
                std::cerr << "Failed to setup app: " << r.error() << std::endl;
                std::abort();
            }
        }
        if (instance_fd >= 0) {
            g_unix_fd_add(
                instance_fd, G_IO_IN,
                [](int fd, GIOCondition, gpointer self) -> gboolean {
                    platform::answer_show_request(fd, [app = static_cast<GtkApp*>(self)] { app->show_windows(); });
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
        // The setup hook runs once the loop is running, before any page message can be handled: page messages
        // arrive through the same loop, queued behind this idle source at higher priority.
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer self) -> gboolean {
                static_cast<GtkApp*>(self)->start();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        gtk_main();
        exit_now(0);
    }

private:
    // One instance per profile (its data and configuration folders): a later launch on the same profile shows this
    // instance's windows and ends with status 0, before it opens a window, a web view or a file of the profile.
    // Answers the socket to watch for such launches, or -1.
    int claim_profile() {
        auto data = app_data_dir();
        auto conf = app_config_dir();
        if (!data || !conf) return -1;
        const char* runtime = g_get_user_runtime_dir();
        const auto socket = platform::instance_socket_path(runtime && *runtime ? runtime : g_get_tmp_dir(),
                                                           config_.identifier, data->string() + "\n" + conf->string());
        auto claim = platform::claim_instance(*data / "instance.lock", socket, kInstanceWait);
        if (!claim) {
            std::cerr << "error while running the application: " << claim.error() << std::endl;
            _exit(1);
        }
        if (!claim->first) {
            std::cout << "[instance] another instance runs on this profile: its windows were shown" << std::endl;
            _exit(0);
        }
        if (!claim->problem.empty()) std::cerr << "[instance] " << claim->problem << std::endl;
        return claim->listen_fd;
    }

    void show_windows() {
        for (auto& w : windows())
            if (auto shown = w->show(); !shown) std::cerr << "[instance] " << shown.error() << std::endl;
    }

    Result<std::filesystem::path> user_dir(const char* base, const char* what) {
        if (!base || !*base) return err(fmt::format("no user {} directory", what));
        if (config_.identifier.empty()) return err("no application identifier");
        return std::filesystem::path(base) / config_.identifier;
    }

    void start() {
        for (auto& p : plugins_) p->init(*this);
        if (setup_) setup_(*this);
        started_ = true;
        // Messages that arrived before setup finished are answered now, in order.
        auto queued = std::move(early_);
        for (auto& [label, text] : queued) on_message(label, text);
        for (auto& [label, w] : windows_) load_page(w->view());
    }

    void exit_after_delivery(int status) {
        if (exit_status_) return;  // the first request sets the status
        exit_status_ = status;
        flush_scripts();
        if (evaluating_ == 0) exit_now(status);
        g_timeout_add(
            guint(kExitGrace.count()),
            [](gpointer self) -> gboolean {
                auto* app = static_cast<GtkApp*>(self);
                app->exit_now(*app->exit_status_);
            },
            this);
    }

    [[noreturn]] void exit_now(int status) {
        for (auto& p : plugins_) p->on_exit(*this);
        std::fflush(stdout);
        std::fflush(stderr);
        std::cout.flush();
        std::cerr.flush();
        // Workers are never stopped (they live until the process ends), so skip static destructors.
        _exit(status);
    }

    void create_context() {
        WebKitWebsiteDataManager* manager = nullptr;
        auto data = app_data_dir();
        if (data) {
            const auto base = (*data / "webview").string();
            const auto cache =
                (std::filesystem::path(g_get_user_cache_dir()) / config_.identifier / "webview").string();
            // The page's storage is the user's alone: made so before the web view writes, tightened if left open.
            for (const std::filesystem::path& dir : {*data, std::filesystem::path(cache).parent_path()})
                (void)platform::ensure_private_dir(dir);
            for (const std::filesystem::path dir : {base, cache})
                if (platform::ensure_private_dir(dir)) platform::make_tree_private(dir);
            manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr);
        } else {
            manager = webkit_website_data_manager_new_ephemeral();
        }
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
#ifdef QUORVEL_AUTOMATION
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
                             auto* app = static_cast<GtkApp*>(self);
                             auto* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, app->config_.package_name.c_str());
                             webkit_automation_session_set_application_info(s, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(
                                 s, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                     auto* app = static_cast<GtkApp*>(self);
                                     return app->windows_.empty() ? nullptr : app->windows_.begin()->second->view();
                                 }),
                                 app);
                         }),
                         this);
#endif
        webkit_web_context_register_uri_scheme(
            context_, kScheme,
            [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkApp*>(self)->serve(req); }, this, nullptr);
        WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    }

    void serve(WebKitURISchemeRequest* req) {
        const char* path = webkit_uri_scheme_request_get_path(req);
        auto asset = load_asset(assets_, path ? path : "/");
        if (!asset) {
            GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset %s", path ? path : "");
            webkit_uri_scheme_request_finish_error(req, e);
            g_error_free(e);
            return;
        }
        auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
        GBytes* gb = g_bytes_new_with_free_func(
            bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gssize(g_bytes_get_size(gb)));
        webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(gb);
    }

    Result<void> create_window(const WindowConfig& wc) {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!win) return err("could not create window " + wc.label);
        gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), int(wc.width), int(wc.height));
        GdkGeometry geo{};
        int hints = 0;
        if (wc.min_width > 0 || wc.min_height > 0) {
            geo.min_width = int(wc.min_width);
            geo.min_height = int(wc.min_height);
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (wc.max_width > 0 || wc.max_height > 0) {
            geo.max_width = int(wc.max_width);
            geo.max_height = int(wc.max_height);
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GdkWindowHints(hints));
        gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);
        const bool transparent =
            wc.transparent &&
            platform::window_can_be_transparent(gdk_screen_is_composited(gtk_widget_get_screen(win)), web_drawing(),
                                                std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr);
        if (transparent) {
            GdkScreen* screen = gtk_widget_get_screen(win);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
            gtk_widget_set_app_paintable(win, TRUE);
        }
        if (config_.default_icon_rgba.size() == 32 * 32 * 4) {
            GdkPixbuf* icon = gdk_pixbuf_new_from_data(config_.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                       32, 32, 32 * 4, nullptr, nullptr);
            gtk_window_set_icon(GTK_WINDOW(win), icon);
            g_object_unref(icon);
        }

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string script = kBridgeScript;
        script.replace(script.find("__SHELL_KEY__"), std::string_view("__SHELL_KEY__").size(), key_);
        script += fmt::format(
            "\nObject.defineProperty(window,'__shellWindowLabel',{{value:{},writable:false,configurable:false}});",
            OJson(wc.label).dump());
        for (auto& p : plugins_) script += "\n" + p->page_script();
        // Only documents of the application's own origin get the bridge.
        const std::string own_pages = origin_ + "/*";
        const char* allow[] = {own_pages.c_str(), nullptr};
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);

        auto* label = new std::string(wc.label);
        g_object_set_data_full(G_OBJECT(ucm), "shell-window", label,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(ucm, "script-message-received::shell",
                         G_CALLBACK(+[](WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer self) {
                             auto* l = static_cast<std::string*>(g_object_get_data(G_OBJECT(m), "shell-window"));
                             JSCValue* v = webkit_javascript_result_get_js_value(r);
                             char* text = jsc_value_to_string(v);
                             static_cast<GtkApp*>(self)->on_message(*l, text ? text : "");
                             g_free(text);
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler(ucm, "shell");

        GtkWidget* view_w =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
#ifdef QUORVEL_AUTOMATION
                                    "is-controlled-by-automation", TRUE,
#endif
                                    nullptr));
        g_object_unref(ucm);
        WebKitWebView* view = WEBKIT_WEB_VIEW(view_w);
        if (transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &clear);
        } else if (wc.transparent) {
            // Opaque in the colour a transparent window shows where nothing blends it with what lies behind, so
            // every update WebKit paints covers the whole of what it replaces.
            GdkRGBA black{0, 0, 0, 1};
            webkit_web_view_set_background_color(view, &black);
        }
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, developer_tools());
        // Script keeps WebKit's default clipboard access: it writes on a click (the page's copy buttons) and reads
        // nothing another program put there.
        apply_web_drawing(settings);
        // For diagnosis, and for tests that read what the page said after the process ended: the page's console
        // lines go to the process's output.
        if (std::getenv("QUORVEL_PAGE_CONSOLE"))
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

        gtk_container_add(GTK_CONTAINER(win), view_w);
        keep_to_own_origin(view, wc.label);
        trim_context_menu(view);
        watch_documents(view, wc.label);
        take_drops(win, view);
        auto impl = std::make_shared<GtkWindowImpl>(wc.label, GTK_WINDOW(win), view);
        {
            std::lock_guard lock(mu_);
            windows_[wc.label] = impl;
        }
        pages_[view] = wc.page;

        g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                             static_cast<GtkApp*>(self)->forget_window(GTK_WINDOW(w));
                         }),
                         this);
        g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkApp*>(self)->window_event(GTK_WINDOW(w), "close-requested");
                             return FALSE;
                         }),
                         this);
        g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkApp*>(self)->window_event(GTK_WINDOW(w), "resized");
                             return FALSE;
                         }),
                         this);
        gtk_widget_show_all(win);
        gtk_window_present(GTK_WINDOW(win));
        return {};
    }

    // The window serves only the application's own page. Navigations of any frame to another origin are refused;
    // a link to the web that the user follows opens in the desktop's browser through the URL opener instead.
    void keep_to_own_origin(WebKitWebView* view, const std::string& label) {
        auto* l = new std::string(label);
        g_object_set_data_full(G_OBJECT(view), "shell-window", l,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                        gpointer self) -> gboolean {
                             auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(v), "shell-window"));
                             return static_cast<GtkApp*>(self)->decide_policy(*label, d, type);
                         }),
                         this);
    }

    gboolean decide_policy(const std::string& label, WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
            if (!webkit_response_policy_decision_is_main_frame_main_resource(r) || origin_of(uri) == origin_)
                return FALSE;
            refuse(d, uri);
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string origin = origin_of(uri);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin == origin_) return FALSE;
        // Nothing else loads, about:srcdoc neither: WebKit does not say which frame a navigation is for, and the top
        // frame sent there would lose the page for an empty document without the bridge. The page writes no frames.
        const bool web = origin.starts_with("http://") || origin.starts_with("https://");
        if (web && webkit_navigation_action_is_user_gesture(action) &&
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
            webkit_policy_decision_ignore(d);
            open_externally(label, uri);
            return TRUE;
        }
        refuse(d, uri);
        return TRUE;
    }

    static void refuse(WebKitPolicyDecision* d, const char* uri) {
        webkit_policy_decision_ignore(d);
        std::cerr << fmt::format("[shell] refused to leave the application's page for {}\n", uri ? uri : "")
                  << std::flush;
    }

    void open_externally(const std::string& label, const std::string& uri) {
        Invocation inv{"plugin:opener|open_url", Payload{Json{{"url", uri}}}, label, Responder([](Result<OJson> r) {
                           if (!r.ok()) std::cerr << ("[shell] " + r.error() + "\n") << std::flush;
                       })};
        dispatcher_.dispatch(std::move(inv), *this);
    }

    // The inspector is for builds made to be examined: the automation build (driven by the end-to-end tests) and a
    // development build; the release build has none.
    bool developer_tools() const {
#ifdef QUORVEL_AUTOMATION
        return true;
#else
        return config_.dev_url.has_value();
#endif
    }

    // WebKit's own menu would offer Back, Reload and the rest over the application's page. What stays: editing in
    // the page's text fields (cut, copy, paste, delete, select all), copying a selection, and the inspector where
    // the build has one. With nothing left, no menu opens.
    void trim_context_menu(WebKitWebView* view) {
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                        gpointer self) -> gboolean {
                             const bool editable = webkit_hit_test_result_context_is_editable(hit);
                             const bool selection = webkit_hit_test_result_context_is_selection(hit);
                             const bool inspector = static_cast<GtkApp*>(self)->developer_tools();
                             GList* items = g_list_copy(webkit_context_menu_get_items(menu));
                             for (GList* i = items; i; i = i->next) {
                                 auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
                                 if (!keep_menu_item(webkit_context_menu_item_get_stock_action(item), editable,
                                                     selection, inspector))
                                     webkit_context_menu_remove(menu, item);
                             }
                             g_list_free(items);
                             // A separator at the top, after another one, or at the bottom goes as well.
                             items = g_list_copy(webkit_context_menu_get_items(menu));
                             bool previous_separator = true;
                             for (GList* i = items; i; i = i->next) {
                                 auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
                                 const bool separator = webkit_context_menu_item_is_separator(item);
                                 if (separator && previous_separator) webkit_context_menu_remove(menu, item);
                                 else previous_separator = separator;
                             }
                             g_list_free(items);
                             if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
                                 last && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data)))
                                 webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
                             return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
                         }),
                         this);
    }

    static bool keep_menu_item(WebKitContextMenuAction action, bool editable, bool selection, bool inspector) {
        switch (action) {
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return editable;
            case WEBKIT_CONTEXT_MENU_ACTION_COPY: return editable || selection;
            case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return inspector;
            case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
                return true;  // separators; those left without neighbours are removed after
            default: return false;
        }
    }

    // Whatever replaces the window's document (a reload by any means, a navigation of the top frame) or ends it
    // (the web process dies) is reported as the window event "document-gone", before the next document can send
    // anything: what the old document held (its shortcuts, the session it was showing) goes with it. A web process
    // that died is replaced and the page loaded again.
    void watch_documents(WebKitWebView* view, const std::string& label) {
        auto* l = new std::string(label);
        g_object_set_data_full(G_OBJECT(view), "shell-document-of", l,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                             if (e != WEBKIT_LOAD_COMMITTED) return;
                             auto* app = static_cast<GtkApp*>(self);
                             // The first document of a view replaces none.
                             if (app->documents_.insert(v).second) return;
                             app->document_gone(v);
                         }),
                         this);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
                             auto* app = static_cast<GtkApp*>(self);
                             std::cerr << fmt::format(
                                              "[shell] the page's web process ended ({}); loading the page "
                                              "again\n",
                                              reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                              : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                                                   : "ended")
                                       << std::flush;
                             // The next document is the first again: its commit replaces nothing that is left.
                             if (app->documents_.erase(v)) app->document_gone(v);
                             if (!app->exit_status_) app->load_page(v);
                         }),
                         this);
    }

    void document_gone(WebKitWebView* view) {
        // The next document numbers its calls from 1 again: replies to this one's must not reach it.
        scripts_.document_gone(view);
        auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(view), "shell-document-of"));
        std::shared_ptr<GtkWindowImpl> impl;
        if (label) {
            auto it = windows_.find(*label);
            if (it != windows_.end()) impl = it->second;
        }
        if (!impl) return;
        for (auto& p : plugins_) p->on_window_event(*impl, "document-gone", *this);
        if (window_event_) window_event_(*impl, "document-gone", *this);
    }

    // Files dropped on the window are the shell's: the web view is no drop site (it would open a dropped file in
    // place of the page), the window takes file lists and reports each drop to the page as "drag-drop" with the
    // paths of the dropped local files (`dropped_file_path`); any other item is left out with a line on standard
    // error.
    void take_drops(GtkWidget* win, WebKitWebView* view) {
        gtk_drag_dest_unset(GTK_WIDGET(view));
        static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_dest_set(win, GtkDestDefaults(GTK_DEST_DEFAULT_MOTION | GTK_DEST_DEFAULT_DROP), kFiles, 1,
                          GDK_ACTION_COPY);
        g_signal_connect(win, "drag-data-received",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                        gpointer self) {
                             OJson paths = OJson::array();
                             gchar** uris = gtk_selection_data_get_uris(data);
                             for (gchar** u = uris; u && *u; ++u) {
                                 if (auto path = dropped_file_path(*u)) paths.push_back(std::move(*path));
                                 else
                                     std::cerr << fmt::format("[shell] drop of {} not reported: {}\n", *u, path.error())
                                               << std::flush;
                             }
                             g_strfreev(uris);
                             if (!paths.empty())
                                 static_cast<GtkApp*>(self)->emit("drag-drop", OJson{{"paths", std::move(paths)}});
                         }),
                         this);
    }

    // GTK is destroying the window: it leaves every list of the shell first, so neither events, replies nor the
    // exit hooks reach the freed widget.
    void forget_window(GtkWindow* w) {
        std::shared_ptr<GtkWindowImpl> gone;
        {
            std::lock_guard lock(mu_);
            for (auto it = windows_.begin(); it != windows_.end(); ++it) {
                if (it->second->native_handle() != w) continue;
                gone = it->second;
                windows_.erase(it);
                break;
            }
        }
        if (!gone) return;
        pages_.erase(gone->view());
        documents_.erase(gone->view());
        // A later view may be made at the same address.
        scripts_.document_gone(gone->view());
        gone->forget();
    }

    // Without a GPU, WebKit's composited path rasterises every animation frame of every layer in software on many
    // threads; painting straight into the window costs a fraction of that. With a GPU WebKit chooses by itself.
    static platform::WebDrawing web_drawing() {
        static const platform::WebDrawing drawing =
            platform::choose_web_drawing(platform::probe_gl(), std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") ||
                                                                   std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"));
        return drawing;
    }
    static void apply_web_drawing(WebKitSettings* settings) {
        if (web_drawing() == platform::WebDrawing::NonComposited)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    void load_page(WebKitWebView* view) {
        if (config_.dev_url) {
            webkit_web_view_load_uri(view, config_.dev_url->c_str());
            return;
        }
        webkit_web_view_load_uri(view, embedded_page_uri(pages_[view]).c_str());
    }

    void window_event(GtkWindow* w, const char* event) {
        std::shared_ptr<GtkWindowImpl> impl;
        for (auto& [l, win] : windows_)
            if (win->native_handle() == w) impl = win;
        if (!impl) return;
        for (auto& p : plugins_) p->on_window_event(*impl, event, *this);
        if (window_event_) window_event_(*impl, event, *this);
    }

    void on_message(const std::string& label, const std::string& text) {
        if (!started_) {
            early_.emplace_back(label, text);
            return;
        }
        PageMessage msg = parse_page_message(text, key_);
        if (msg.kind == PageMessage::Kind::painted) {
            report_first_paint();
            return;
        }
        if (msg.kind == PageMessage::Kind::drop) {
            std::cerr << ("[shell] page message dropped: " + msg.error + "\n") << std::flush;
            return;
        }
        auto win = windows_.find(label);
        if (win == windows_.end()) return;
        WebKitWebView* view = win->second->view();
        const auto id = msg.id;
        const auto document = scripts_.document(view);
        Invocation inv{std::move(msg.command), std::move(msg.payload), label,
                       Responder([this, view, document, id](Result<OJson> r) {
                           // A reply for a window that closed meanwhile, or for a document the view no longer
                           // holds, goes nowhere (see `ScriptQueue::take`).
                           auto item =
                               r.ok() ? page_item::reply(id, true, r.value()) : page_item::reply(id, false, r.error());
                           if (scripts_.push_reply(view, document, std::move(item))) schedule_flush();
                       })};
        if (msg.kind == PageMessage::Kind::reject) {
            inv.responder.reject(msg.error);
            return;
        }
        dispatcher_.dispatch(std::move(inv), *this);
    }

    void report_first_paint() {
        if (painted_) return;
        painted_ = true;
        if (!std::getenv("QUORVEL_REPORT_FIRST_PAINT")) return;
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
        std::cout << fmt::format("[shell] first paint {:.1f} ms", ms) << std::endl;
    }

    // Events and replies reach the page in the order they were sent; all of them sent before the main loop's next
    // turn go in one script evaluation per view, which saves a round trip to the web process each (the capture
    // threads alone send 40 level events a second), and each is delivered or fails alone (see script_queue.hpp).
    // `view` nullptr: every window. Once an exit is requested nothing more is sent: what was pending went out with
    // the request.
    void deliver(WebKitWebView* view, std::string item) {
        if (scripts_.push(view, std::move(item))) schedule_flush();
    }

    void schedule_flush() {
        run_on_main([this] {
            if (!exit_status_) flush_scripts();
        });
    }

    void flush_scripts() {
        std::vector<WebKitWebView*> views;
        for (auto& [label, w] : windows_) views.push_back(w->view());
        for (auto& [v, joined] : scripts_.take(views)) eval(v, joined);
    }

    // Counts the evaluation until the web process reports it done (or failed, or the view went away); a pending
    // exit happens when the last one is done.
    void eval(WebKitWebView* view, const std::string& script) {
        ++evaluating_;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                if (JSCValue* value =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
                    g_object_unref(value);
                g_clear_error(&error);
                auto* app = static_cast<GtkApp*>(self);
                if (--app->evaluating_ == 0 && app->exit_status_) app->exit_now(*app->exit_status_);
            },
            this);
    }

    AppConfig config_;
    std::span<const EmbeddedAsset> assets_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    WindowEventHook window_event_;
    Dispatcher dispatcher_;
    StateRegistry state_;
    std::unique_ptr<Runtime> runtime_;
    WebKitWebContext* context_ = nullptr;
    std::mutex mu_;  // guards windows_ for lookups from other threads
    std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
    std::map<WebKitWebView*, std::string> pages_;
    std::set<WebKitWebView*> documents_;  // views whose top frame holds a committed document
    std::vector<std::pair<std::string, std::string>> early_;
    ScriptQueue<WebKitWebView> scripts_;
    int evaluating_ = 0;              // script evaluations sent to a web process and not yet done
    std::optional<int> exit_status_;  // set on the main loop's turn that handles the first exit request
    bool started_ = false;
    bool painted_ = false;
    std::string origin_;  // of the application's own page
    std::string key_;     // the secret of the bridge of that page
};

}  // namespace

std::string embedded_page_uri(const std::string& page) { return fmt::format("{}://localhost/{}", kScheme, page); }

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    window_event_ = std::move(hook);
    return *this;
}

void Builder::run(AppConfig config, Capability capability, std::span<const EmbeddedAsset> assets) {
    // The window, web view, application and path families are the shell's own and always there.
    plugins_.push_back(window_plugin());
    plugins_.push_back(webview_plugin());
    plugins_.push_back(app_plugin());
    plugins_.push_back(path_plugin());
    // The application lives until the process ends; it is never destroyed.
    auto* app = new GtkApp(std::move(config), std::move(capability), assets, std::move(plugins_), std::move(setup_),
                           std::move(handler_), std::move(window_event_));
    app->run();
}

}  // namespace shell
