#include "gtk_app.hpp"

#include "plugins.hpp"
#include "script_queue.hpp"

#include "../platform/gl_renderer.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <unistd.h>

namespace shell {

namespace {

constexpr const char* kScheme = "quorvel";

// The page bridge, injected into every page before its own scripts.
constexpr const char* kBridgeScript =
#include "bridge.js.inc"
    ;

// Taken while the executable's statics initialise, before main.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

class GtkApp;

class GtkWindowImpl : public Window {
public:
    GtkWindowImpl(std::string label, GtkWindow* w, WebKitWebView* view) : label_(std::move(label)), w_(w), view_(view) {}

    const std::string& label() const override { return label_; }
    std::string title() const override {
        const char* t = gtk_window_get_title(w_);
        return t ? t : "";
    }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(w_)); }
    bool is_focused() const override { return gtk_window_is_active(w_); }
    bool is_maximized() const override { return gtk_window_is_maximized(w_); }
    bool is_fullscreen() const override {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w_));
        return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    }
    bool is_decorated() const override { return gtk_window_get_decorated(w_); }
    bool is_always_on_top() const override { return on_top_; }
    double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(w_)); }
    LogicalSize inner_size() const override {
        int width = 0, height = 0;
        gtk_window_get_size(w_, &width, &height);
        return {double(width), double(height)};
    }
    PhysicalPosition outer_position() const override {
        int x = 0, y = 0;
        gtk_window_get_position(w_, &x, &y);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
        return {x * s, y * s};
    }

    Result<void> show() override {
        gtk_widget_show_all(GTK_WIDGET(w_));
        gtk_window_present(w_);
        return {};
    }
    Result<void> hide() override {
        gtk_widget_hide(GTK_WIDGET(w_));
        return {};
    }
    Result<void> set_focus() override {
        gtk_window_present(w_);
        return {};
    }
    Result<void> set_size(LogicalSize s) override {
        gtk_window_resize(w_, std::max(1, int(s.width + 0.5)), std::max(1, int(s.height + 0.5)));
        return {};
    }
    Result<void> set_always_on_top(bool on) override {
        gtk_window_set_keep_above(w_, on);
        on_top_ = on;
        return {};
    }
    Result<void> set_position(PhysicalPosition p) override {
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
        gtk_window_move(w_, p.x / s, p.y / s);
        return {};
    }
    Result<void> set_maximized(bool on) override {
        on ? gtk_window_maximize(w_) : gtk_window_unmaximize(w_);
        return {};
    }
    Result<void> set_fullscreen(bool on) override {
        on ? gtk_window_fullscreen(w_) : gtk_window_unfullscreen(w_);
        return {};
    }
    Result<void> set_decorated(bool on) override {
        gtk_window_set_decorated(w_, on);
        return {};
    }
    Result<void> start_dragging() override {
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
        gtk_window_close(w_);
        return {};
    }
    void* native_handle() const override { return w_; }

    WebKitWebView* view() const { return view_; }

private:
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
          runtime_(std::make_unique<Runtime>(2, 4)) {
        for (auto& p : plugins_) p->configure(dispatcher_.capability());
    }

    // AppHandle ------------------------------------------------------------------------------------------------
    void emit(const std::string& event, const OJson& payload) override {
        std::string script;
        try {
            script = fmt::format("window.__shell&&window.__shell.__event({},{});", OJson(event).dump(),
                                 payload.dump(-1, ' ', false, OJson::error_handler_t::replace));
        } catch (...) {
            return;  // a payload that cannot be written is dropped, like any failed emission
        }
        deliver(nullptr, std::move(script));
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

    void request_exit(int status) override {
        run_on_main([this, status] { exit_now(status); });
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
            const auto cache = (std::filesystem::path(g_get_user_cache_dir()) / config_.identifier / "webview").string();
            manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr);
        } else {
            manager = webkit_website_data_manager_new_ephemeral();
        }
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
#ifdef QUORVEL_AUTOMATION
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
                             auto* app = static_cast<GtkApp*>(self);
                             auto* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, app->config_.package_name.c_str());
                             webkit_automation_session_set_application_info(s, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                                  auto* app = static_cast<GtkApp*>(self);
                                                  return app->windows_.empty() ? nullptr : app->windows_.begin()->second->view();
                                              }), app);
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
        GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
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
        if (wc.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(win);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
            gtk_widget_set_app_paintable(win, TRUE);
        }
        if (config_.default_icon_rgba.size() == 32 * 32 * 4) {
            GdkPixbuf* icon = gdk_pixbuf_new_from_data(config_.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                                       32, 32 * 4, nullptr, nullptr);
            gtk_window_set_icon(GTK_WINDOW(win), icon);
            g_object_unref(icon);
        }

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string script = kBridgeScript;
        script += fmt::format(
            "\nObject.defineProperty(window,'__shellWindowLabel',{{value:{},writable:false,configurable:false}});",
            OJson(wc.label).dump());
        for (auto& p : plugins_) script += "\n" + p->page_script();
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);

        auto* label = new std::string(wc.label);
        g_object_set_data_full(G_OBJECT(ucm), "shell-window", label, [](gpointer p) { delete static_cast<std::string*>(p); });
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

        GtkWidget* view_w = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                    ucm,
#ifdef QUORVEL_AUTOMATION
                                                    "is-controlled-by-automation", TRUE,
#endif
                                                    nullptr));
        g_object_unref(ucm);
        WebKitWebView* view = WEBKIT_WEB_VIEW(view_w);
        if (wc.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &clear);
        }
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
        apply_web_drawing(settings);

        gtk_container_add(GTK_CONTAINER(win), view_w);
        auto impl = std::make_shared<GtkWindowImpl>(wc.label, GTK_WINDOW(win), view);
        {
            std::lock_guard lock(mu_);
            windows_[wc.label] = impl;
        }
        pages_[view] = wc.page;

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

    // Without a GPU, WebKit's composited path rasterises every animation frame of every layer in software on many
    // threads; painting straight into the window costs a fraction of that. With a GPU WebKit chooses by itself.
    static void apply_web_drawing(WebKitSettings* settings) {
        static const platform::WebDrawing drawing = platform::choose_web_drawing(
            platform::probe_gl(),
            std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"));
        if (drawing == platform::WebDrawing::NonComposited)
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
        Json msg;
        try {
            msg = Json::parse(text);
        } catch (...) {
            return;  // not from our bridge
        }
        const std::string kind = msg.value("t", "");
        if (kind == "painted") {
            report_first_paint();
            return;
        }
        if (kind != "invoke" || !msg.contains("id") || !msg["id"].is_number_integer()) return;
        const auto id = msg["id"].get<std::int64_t>();
        auto win = windows_.find(label);
        if (win == windows_.end()) return;
        WebKitWebView* view = win->second->view();

        Invocation inv{msg.value("cmd", ""), Payload{}, label, Responder([this, view, id](Result<OJson> r) {
                           std::string script;
                           if (r.ok())
                               script = fmt::format("window.__shell.__reply({},true,{});", id,
                                                    r.value().dump(-1, ' ', false, OJson::error_handler_t::replace));
                           else
                               script = fmt::format("window.__shell.__reply({},false,{});", id,
                                                    OJson(r.error()).dump(-1, ' ', false, OJson::error_handler_t::replace));
                           deliver(view, std::move(script));
                       })};
        if (msg.contains("bytes") && msg["bytes"].is_array()) {
            std::vector<std::uint8_t> bytes;
            bytes.reserve(msg["bytes"].size());
            for (const auto& b : msg["bytes"]) bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
            inv.payload.body = std::move(bytes);
        } else if (msg.contains("args")) {
            inv.payload.body = msg["args"];
        }
        dispatcher_.dispatch(std::move(inv), *this);
    }

    void report_first_paint() {
        if (painted_) return;
        painted_ = true;
        if (!std::getenv("QUORVEL_REPORT_FIRST_PAINT")) return;
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
        std::cout << fmt::format("[shell] first paint {:.1f} ms", ms) << std::endl;
    }

    // Events and replies reach the page in the order they were sent; all of them sent before the main loop's next
    // turn go in one script evaluation per view, which saves a round trip to the web process each (the capture
    // threads alone send 40 level events a second). `view` nullptr: every window.
    void deliver(WebKitWebView* view, std::string script) {
        if (!scripts_.push(view, std::move(script))) return;
        run_on_main([this] {
            std::vector<WebKitWebView*> views;
            for (auto& [label, w] : windows_) views.push_back(w->view());
            for (auto& [v, joined] : scripts_.take(views)) eval(v, joined);
        });
    }

    static void eval(WebKitWebView* view, const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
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
    std::vector<std::pair<std::string, std::string>> early_;
    ScriptQueue<WebKitWebView> scripts_;
    bool started_ = false;
    bool painted_ = false;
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
