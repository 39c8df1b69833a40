#include "gtk_app.hpp"

#include "automation.hpp"
#include "context_menu.hpp"
#include "drops.hpp"
#include "navigation_policy.hpp"
#include "page_channel.hpp"
#include "page_scheme.hpp"
#include "plugins.hpp"
#include "profile_claim.hpp"
#include "signals.hpp"
#include "web_window.hpp"

#include "platform/file.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

namespace shell {

namespace {

class GtkApp;

// What the shell keeps of one window, passed with each signal of its widget and web view.
struct WindowContext {
    GtkApp& app;
    std::shared_ptr<WebWindow> window;
    std::string page;           // the embedded page the window shows
    bool has_document = false;  // the view's top frame holds a committed document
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
          origin_(origin_of(config_.dev_url ? config_.dev_url->c_str()
                                            : embedded_page_uri(config_.page_scheme, "").c_str())),
          channel_({*this, dispatcher_, [this] { return views(); }, [this](int status) { end_process(status); }},
                   origin_, config_.environment.report_first_paint) {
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
        channel_.deliver(nullptr, std::move(item));
    }

    std::shared_ptr<Window> get_window(const std::string& label) override {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second->window;
    }

    std::vector<std::shared_ptr<Window>> windows() override {
        std::lock_guard lock(mu_);
        std::vector<std::shared_ptr<Window>> out;
        for (auto& [l, w] : windows_) out.push_back(w->window);
        return out;
    }

    Result<std::filesystem::path> app_data_dir() override { return user_dir(g_get_user_data_dir(), "data"); }
    Result<std::filesystem::path> app_config_dir() override { return user_dir(g_get_user_config_dir(), "config"); }

    // The exit waits for the page (see `PageChannel::exit_after_delivery`).
    void request_exit(int status) override {
        run_on_main([this, status] { channel_.exit_after_delivery(status); });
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
        const int instance_fd = claim_profile(*this);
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
        if (instance_fd >= 0) show_windows_on_request(instance_fd, *this);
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
        end_process(0);
    }

    // The signals of a window's widget and web view ---------------------------------------------------------------
    void window_event(const WindowContext& ctx, const char* event) {
        if (!ctx.window->view()) return;  // closed
        for (auto& p : plugins_) p->on_window_event(*ctx.window, event, *this);
        if (window_event_) window_event_(*ctx.window, event, *this);
    }

    // Whatever replaces the window's document (a reload by any means, a navigation of the top frame) or ends it
    // (the web process dies) is reported as the window event "document-gone", before the next document can send
    // anything: what the old document held (its shortcuts, the session it was showing) goes with it. A web process
    // that died is replaced and the page loaded again.
    void document_committed(WindowContext& ctx) {
        // The first document of a view replaces none.
        if (!std::exchange(ctx.has_document, true)) return;
        document_gone(ctx);
    }

    void web_process_ended(WindowContext& ctx, WebKitWebProcessTerminationReason reason) {
        std::cerr << fmt::format("[shell] the page's web process ended ({}); loading the page again\n",
                                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                                      : "ended")
                  << std::flush;
        // The next document is the first again: its commit replaces nothing that is left.
        if (std::exchange(ctx.has_document, false)) document_gone(ctx);
        if (!channel_.exiting()) load_page(ctx);
    }

    // GTK is destroying the window: it leaves every list of the shell first, so neither events, replies nor the
    // exit hooks reach the freed widget.
    void forget_window(WindowContext& ctx) {
        WebKitWebView* view = ctx.window->view();
        if (!view) return;
        {
            std::lock_guard lock(mu_);
            if (auto it = windows_.find(ctx.window->label()); it != windows_.end() && it->second.get() == &ctx)
                windows_.erase(it);
        }
        ctx.has_document = false;
        // A later view may be made at the same address.
        channel_.document_gone(view);
        ctx.window->forget();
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
        channel_.start();
        for (auto& [label, ctx] : windows_) load_page(*ctx);
    }

    [[noreturn]] void end_process(int status) {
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
        automation::allow(context_, config_.package_name, [this]() -> WebKitWebView* {
            return windows_.empty() ? nullptr : windows_.begin()->second->window->view();
        });
        serve_page_scheme(context_, config_.page_scheme, assets_);
    }

    Result<void> create_window(const WindowConfig& wc) {
        bool transparent = false;
        GtkWidget* win = new_top_level(wc, config_.default_icon_rgba, transparent);
        if (!win) return err("could not create window " + wc.label);

        std::string page_scripts;
        for (auto& p : plugins_) page_scripts += "\n" + p->page_script();
        WebKitUserContentManager* ucm = channel_.new_content(wc.label, page_scripts);
        GtkWidget* view_w =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                    "is-controlled-by-automation", gboolean(automation::enabled()), nullptr));
        WebKitWebView* view = WEBKIT_WEB_VIEW(view_w);
        paint_web_view(view, wc, transparent);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, developer_tools());
        // Script keeps WebKit's default clipboard access: it writes on a click (the page's copy buttons) and reads
        // nothing another program put there.

        // For diagnosis, and for tests that read what the page said after the process ended: the page's console
        // lines go to the process's output.
        if (const auto& console = config_.environment.page_console; !console.empty() && std::getenv(console.c_str()))
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

        gtk_container_add(GTK_CONTAINER(win), view_w);
        auto window = std::make_shared<WebWindow>(wc.label, GTK_WINDOW(win), view);
        auto ctx = std::make_shared<WindowContext>(WindowContext{*this, window, wc.page});
        channel_.listen(ucm, window);
        g_object_unref(ucm);
        keep_to_own_origin(view, {origin_, wc.label, &dispatcher_, this});
        trim_context_menu(view, developer_tools());
        watch_documents(view, ctx);
        take_file_drops(win, view_w, *this);
        {
            std::lock_guard lock(mu_);
            windows_[wc.label] = ctx;
        }
        watch_window(win, ctx);
        gtk_widget_show_all(win);
        gtk_window_present(GTK_WINDOW(win));
        return {};
    }

    void watch_documents(WebKitWebView* view, const std::shared_ptr<WindowContext>& ctx) {
        connect_shared(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                           if (e == WEBKIT_LOAD_COMMITTED) {
                               auto& ctx = shared_context<WindowContext>(data);
                               ctx.app.document_committed(ctx);
                           }
                       }),
                       ctx);
        connect_shared(view, "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                           auto& ctx = shared_context<WindowContext>(data);
                           ctx.app.web_process_ended(ctx, reason);
                       }),
                       ctx);
    }

    void watch_window(GtkWidget* win, const std::shared_ptr<WindowContext>& ctx) {
        connect_shared(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                           auto& ctx = shared_context<WindowContext>(data);
                           ctx.app.forget_window(ctx);
                       }),
                       ctx);
        connect_shared(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                           auto& ctx = shared_context<WindowContext>(data);
                           ctx.app.window_event(ctx, "close-requested");
                           return FALSE;
                       }),
                       ctx);
        connect_shared(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                           auto& ctx = shared_context<WindowContext>(data);
                           ctx.app.window_event(ctx, "resized");
                           return FALSE;
                       }),
                       ctx);
    }

    void document_gone(WindowContext& ctx) {
        // The next document numbers its calls from 1 again: replies to this one's must not reach it.
        channel_.document_gone(ctx.window->view());
        for (auto& p : plugins_) p->on_window_event(*ctx.window, "document-gone", *this);
        if (window_event_) window_event_(*ctx.window, "document-gone", *this);
    }

    void load_page(const WindowContext& ctx) {
        WebKitWebView* view = ctx.window->view();
        if (!view) return;
        webkit_web_view_load_uri(view, config_.dev_url ? config_.dev_url->c_str()
                                                       : embedded_page_uri(config_.page_scheme, ctx.page).c_str());
    }

    // The views of the open windows, in the order of their labels.
    std::vector<WebKitWebView*> views() {
        std::vector<WebKitWebView*> out;
        for (auto& [label, ctx] : windows_) out.push_back(ctx->window->view());
        return out;
    }

    // The inspector is for builds made to be examined: the automation build (driven by the end-to-end tests) and a
    // development build; the release build has none.
    bool developer_tools() const { return automation::enabled() || config_.dev_url.has_value(); }

    AppConfig config_;
    std::span<const EmbeddedAsset> assets_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    WindowEventHook window_event_;
    Dispatcher dispatcher_;
    StateRegistry state_;
    std::unique_ptr<Runtime> runtime_;
    std::string origin_;  // of the application's own page
    PageChannel channel_;
    WebKitWebContext* context_ = nullptr;
    std::mutex mu_;  // guards windows_ for lookups from other threads
    std::map<std::string, std::shared_ptr<WindowContext>> windows_;
};

}  // namespace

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
