// The shell's built-in families: window, webview, app and path. Window operations run on the main thread (where
// the dispatcher calls them); monitors and the theme are read from GDK when a display is open.
#include "op_table.hpp"
#include "plugins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace shell {

namespace {

namespace fs = std::filesystem;

// A primary-button press on an element marked data-shell-drag-region (but not on a control inside it) moves the
// window with the pointer.
constexpr const char* kDragScript = R"JS(
(function () {
  var controls = 'a,button,input,select,textarea,label,summary,[contenteditable],[role=button],[data-shell-drag-region="false"]';
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    var region = e.target.closest('[data-shell-drag-region]');
    if (!region || region.getAttribute('data-shell-drag-region') === 'false') return;
    var control = e.target.closest(controls);
    if (control && region.contains(control) && control !== region) return;
    e.preventDefault();
    window.__shell.invoke('plugin:window|start_dragging', { label: window.__shellWindowLabel })
      .catch(function (err) { console.error(err); });
  });
})();
)JS";

// Sizes take doubles because they are logical sizes times the scale factor; positions take whole
// pixels.
OJson size_json(double w, double h) { return OJson{{"width", w}, {"height", h}}; }
OJson position_json(int x, int y) { return OJson{{"x", x}, {"y", y}}; }

// Converts GDK's logical geometry to device pixels by the monitor's integer scale; for example
// 1920x1080 at (1920, 0) with scale 2 becomes 3840x2160 at (3840, 0). A null monitor gives JSON
// null, and so does a missing model name.
OJson monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return OJson{{"name", model ? OJson(model) : OJson(nullptr)},
                 {"size", size_json(g.width * s, g.height * s)},
                 {"position", position_json(g.x * s, g.y * s)},
                 {"scaleFactor", s}};
}

// Registers every window operation in its constructor. query and action find the target window
// (the "label" argument, else the calling window) and reject when it does not exist before the
// handler runs.
class WindowPlugin : public OpTablePlugin {
public:
    WindowPlugin() {
        // Labels come in the order windows() returns them.
        op("get_all_windows", [](Invocation& inv, AppHandle& app) {
            OJson labels = OJson::array();
            for (auto& w : app.windows()) labels.push_back(w->label());
            inv.responder.resolve(std::move(labels));
        });
        query("is_visible", [](Window& w) { return OJson(w.is_visible()); });
        query("is_focused", [](Window& w) { return OJson(w.is_focused()); });
        query("is_maximized", [](Window& w) { return OJson(w.is_maximized()); });
        query("is_fullscreen", [](Window& w) { return OJson(w.is_fullscreen()); });
        query("is_decorated", [](Window& w) { return OJson(w.is_decorated()); });
        query("is_always_on_top", [](Window& w) { return OJson(w.is_always_on_top()); });
        // Reads the GDK state; false while the window has no GdkWindow yet.
        query("is_minimized", [](Window& w) {
            auto* gw = static_cast<GtkWindow*>(w.native_handle());
            GdkWindow* g = gw ? gtk_widget_get_window(GTK_WIDGET(gw)) : nullptr;
            return OJson(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED));
        });
        // Without a native window this answers true.
        query("is_resizable", [](Window& w) {
            auto* gw = static_cast<GtkWindow*>(w.native_handle());
            return OJson(gw ? bool(gtk_window_get_resizable(gw)) : true);
        });
        // These four answer true for any existing window; only an unknown label is rejected.
        for (const char* name : {"is_maximizable", "is_minimizable", "is_closable", "is_enabled"})
            query(name, [](Window&) { return OJson(true); });
        query("title", [](Window& w) { return OJson(w.title()); });
        query("scale_factor", [](Window& w) { return OJson(w.scale_factor()); });
        // Undecorated windows have no frame: inner and outer geometry coincide.
        for (const char* name : {"inner_size", "outer_size"})
            query(name, [](Window& w) {
                // Logical inner size times the scale: 800x600 at scale 2 is reported as 1600x1200.
                const auto s = w.inner_size();
                return size_json(s.width * w.scale_factor(), s.height * w.scale_factor());
            });
        // Both positions report outer_position as given, without the scale multiplication the
        // sizes get.
        for (const char* name : {"inner_position", "outer_position"})
            query(name, [](Window& w) {
                const auto p = w.outer_position();
                return position_json(p.x, p.y);
            });
        // Dark when the dark preference is set or the theme name ends in "-dark", as in
        // "Adwaita-dark"; null without GTK settings. g_object_get hands back a copy of the name,
        // freed once it has been checked.
        query("theme", [](Window&) -> OJson {
            GtkSettings* s = gtk_settings_get_default();
            if (!s) return nullptr;
            gboolean dark = FALSE;
            gchar* theme = nullptr;
            g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
            const bool named_dark = theme && g_str_has_suffix(theme, "-dark");
            g_free(theme);
            return OJson(dark || named_dark ? "dark" : "light");
        });
        // Null until the window is realized, since the monitor is found from its GdkWindow.
        query("current_monitor", [](Window& w) -> OJson {
            auto* gw = static_cast<GtkWindow*>(w.native_handle());
            GdkWindow* g = gw ? gtk_widget_get_window(GTK_WIDGET(gw)) : nullptr;
            if (!g) return nullptr;
            return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(g), g));
        });
        // Resolves null when no display is open or GDK reports no primary monitor.
        op("primary_monitor", [](Invocation& inv, AppHandle&) {
            GdkDisplay* d = gdk_display_get_default();
            inv.responder.resolve(d ? monitor_json(gdk_display_get_primary_monitor(d)) : OJson(nullptr));
        });
        // Monitors in GDK index order; an empty list without a display.
        op("available_monitors", [](Invocation& inv, AppHandle&) {
            OJson all = OJson::array();
            if (GdkDisplay* d = gdk_display_get_default())
                for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
                    all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
            inv.responder.resolve(std::move(all));
        });
        // Resolves null rather than rejecting when x or y is missing or not a number; fractional
        // coordinates are converted to int by get<int>.
        op("monitor_from_point", [](Invocation& inv, AppHandle&) {
            GdkDisplay* d = gdk_display_get_default();
            const Json* x = arg(inv, "x");
            const Json* y = arg(inv, "y");
            if (!d || !x || !y || !x->is_number() || !y->is_number()) return inv.responder.resolve(nullptr);
            inv.responder.resolve(monitor_json(gdk_display_get_monitor_at_point(d, x->get<int>(), y->get<int>())));
        });
        // Rejects only when the default display, seat or pointer is missing; the position comes
        // from gdk_device_get_position, which reports the pointer relative to its screen.
        op("cursor_position", [](Invocation& inv, AppHandle&) {
            GdkDisplay* d = gdk_display_get_default();
            GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return inv.responder.reject("no pointer device");
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            inv.responder.resolve(position_json(x, y));
        });

        // Whatever the window method returns is handed to answer, which resolves or rejects the
        // call.
        action("show", [](Window& w, const Invocation&) { return w.show(); });
        action("hide", [](Window& w, const Invocation&) { return w.hide(); });
        action("set_focus", [](Window& w, const Invocation&) { return w.set_focus(); });
        action("start_dragging", [](Window& w, const Invocation&) { return w.start_dragging(); });
        // required_bool fails when "value" is absent or not a boolean, and its message becomes the
        // rejection.
        action("set_always_on_top", [](Window& w, const Invocation& inv) -> Result<void> {
            auto on = required_bool(inv.payload, inv.command, "value");
            if (!on) return Error{on.error()};
            return w.set_always_on_top(*on);
        });
        // Both fields must be numbers and strictly positive; {width: 0, height: 300} is rejected
        // before the window is touched.
        action("set_size", [](Window& w, const Invocation& inv) -> Result<void> {
            const Json* v = arg(inv, "value");
            if (!v || !v->is_object() || !(*v)["width"].is_number() || !(*v)["height"].is_number())
                return err(invalid_args("value", inv.command, "expected {width, height} in logical pixels"));
            const double width = (*v)["width"].get<double>(), height = (*v)["height"].get<double>();
            if (!(width > 0) || !(height > 0))
                return err(invalid_args("value", inv.command, "the size must be positive"));
            return w.set_size({width, height});
        });
    }

    // The family is the middle part of commands such as "plugin:window|show".
    std::string family() const override { return "window"; }
    // The drag script is installed in pages and calls start_dragging with the page's own window
    // label.
    std::string page_script() const override { return kDragScript; }

private:
    // A missing or empty "label" falls back to the invoking window's label; the rejection names
    // the label it looked for.
    static Result<std::shared_ptr<Window>> target(const Invocation& inv, AppHandle& app) {
        std::string label = opt_text_arg(inv, "label");
        if (label.empty()) label = inv.window_label;
        auto w = app.get_window(label);
        if (!w) return err(fmt::format("window not found: {}", label));
        return w;
    }
    // Wraps a read-only handler: find the window, then resolve with the handler's JSON.
    void query(const std::string& name, std::function<OJson(Window&)> fn) {
        op(name, [fn = std::move(fn)](Invocation& inv, AppHandle& app) {
            auto w = target(inv, app);
            if (!w) return inv.responder.reject(w.error());
            inv.responder.resolve(fn(**w));
        });
    }
    // Wraps a handler that can fail: its Result decides between resolve and reject.
    void action(const std::string& name, std::function<Result<void>(Window&, const Invocation&)> fn) {
        op(name, [fn = std::move(fn)](Invocation& inv, AppHandle& app) {
            auto w = target(inv, app);
            if (!w) return inv.responder.reject(w.error());
            answer(inv, fn(**w, inv));
        });
    }
};

// One web view fills each window and carries its label.
class WebviewPlugin : public OpTablePlugin {
public:
    // Webview operations address the web view by its window's label, which is the same label.
    WebviewPlugin() {
        op("get_all_webviews", [](Invocation& inv, AppHandle& app) {
            OJson all = OJson::array();
            // label and windowLabel are equal for each entry because each window holds one web
            // view.
            for (auto& w : app.windows()) all.push_back(OJson{{"label", w->label()}, {"windowLabel", w->label()}});
            inv.responder.resolve(std::move(all));
        });
        // The view fills its window, so its position is always the origin.
        op("webview_position", [](Invocation& inv, AppHandle&) { inv.responder.resolve(position_json(0, 0)); });
        op("webview_size", [](Invocation& inv, AppHandle& app) {
            auto w = app.get_window(label(inv));
            if (!w) return inv.responder.reject(fmt::format("webview not found: {}", label(inv)));
            const auto s = w->inner_size();
            inv.responder.resolve(size_json(s.width * w->scale_factor(), s.height * w->scale_factor()));
        });
        // Rejects when the window is missing or its single child is not a WebKitWebView. If the
        // inspector already has a web view it is closed, otherwise shown, so repeated calls
        // alternate.
        op("internal_toggle_devtools", [](Invocation& inv, AppHandle& app) {
            auto w = app.get_window(label(inv));
            auto* gw = w ? static_cast<GtkWindow*>(w->native_handle()) : nullptr;
            GtkWidget* child = gw ? gtk_bin_get_child(GTK_BIN(gw)) : nullptr;
            if (!child || !WEBKIT_IS_WEB_VIEW(child))
                return inv.responder.reject(fmt::format("webview not found: {}", label(inv)));
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(child));
            if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
            else webkit_web_inspector_show(inspector);
            inv.responder.resolve(nullptr);
        });
    }
    std::string family() const override { return "webview"; }

private:
    // Same fallback as the window plugin: no label means the calling window.
    static std::string label(const Invocation& inv) {
        std::string l = opt_text_arg(inv, "label");
        return l.empty() ? inv.window_label : l;
    }
};

// Answers from the application's config and fixed values; listener ids are counted per plugin
// instance.
class AppPlugin : public OpTablePlugin {
public:
    AppPlugin() {
        op("name", [](Invocation& inv, AppHandle& app) { inv.responder.resolve(app.config().product_name); });
        op("version", [](Invocation& inv, AppHandle& app) { inv.responder.resolve(app.config().version); });
        op("identifier", [](Invocation& inv, AppHandle& app) { inv.responder.resolve(app.config().identifier); });
        op("shell_version", [](Invocation& inv, AppHandle&) {
            inv.responder.resolve(OJson{{"name", kShellName}, {"version", kShellVersion}});
        });
        // This build runs as a plain executable, not from a package format.
        op("bundle_type", [](Invocation& inv, AppHandle&) { inv.responder.resolve("executable"); });
        op("supports_multiple_windows", [](Invocation& inv, AppHandle&) { inv.responder.resolve(true); });
        // The application family has no events of its own on this desktop: listeners are accepted and never called.
        op("add_listener", [this](Invocation& inv, AppHandle&) { inv.responder.resolve(++next_listener_); });
        // Any id, known or not, is accepted.
        op("remove_listener", [](Invocation& inv, AppHandle&) { inv.responder.resolve(nullptr); });
    }
    std::string family() const override { return "app"; }

private:
    int next_listener_ = 0;
};

// Path operations use std::filesystem lexical rules; only resolve_directory and resolve consult
// the system.
class PathPlugin : public OpTablePlugin {
public:
    PathPlugin() {
        op("resolve_directory", [](Invocation& inv, AppHandle& app) {
            auto dir = text_arg(inv, "directory");
            if (!dir) return inv.responder.reject(dir.error());
            auto r = directory(*dir, app);
            if (!r) return inv.responder.reject(r.error());
            inv.responder.resolve(r->string());
        });
        // An absolute part replaces everything before it, and normalization folds dots: ["a",
        // "..", "b"] gives "b", ["a", "/b"] gives "/b", and an empty list gives "".
        op("join", [](Invocation& inv, AppHandle&) {
            auto parts = path_list(inv);
            if (!parts) return inv.responder.reject(parts.error());
            fs::path p;
            for (const auto& s : *parts) p /= s;
            inv.responder.resolve(p.lexically_normal().string());
        });
        // Starts from the working directory; if it cannot be read, p starts empty and the result
        // is the normalized join of the parts alone.
        op("resolve", [](Invocation& inv, AppHandle&) {
            auto parts = path_list(inv);
            if (!parts) return inv.responder.reject(parts.error());
            std::error_code ec;
            fs::path p = fs::current_path(ec);
            for (const auto& s : *parts) p /= s;
            inv.responder.resolve(p.lexically_normal().string());
        });
        text_op("normalize", [](const fs::path& p) -> Result<OJson> { return OJson(p.lexically_normal().string()); });
        // "/a/b" gives "/a"; a bare "file" has no parent and is rejected.
        text_op("dirname", [](const fs::path& p) -> Result<OJson> {
            if (!p.has_parent_path()) return err("Path does not have a parent");
            return OJson(p.parent_path().string());
        });
        // The leading dot is dropped: "a.tar.gz" gives "gz". std::filesystem counts ".bashrc" as a
        // name with no extension, so it is rejected.
        text_op("extname", [](const fs::path& p) -> Result<OJson> {
            const auto e = p.extension().string();
            if (e.empty()) return err("Path does not have an extension");
            return OJson(e.substr(1));
        });
        text_op("is_absolute", [](const fs::path& p) -> Result<OJson> { return OJson(p.is_absolute()); });
        // A trailing slash leaves filename() empty, so "/a/b/" falls back to "b". The suffix in
        // "ext" is removed only when shorter than the name: "a.txt" with ".txt" gives "a", while
        // ".txt" with ".txt" stays ".txt".
        op("basename", [](Invocation& inv, AppHandle&) {
            auto path = text_arg(inv, "path");
            if (!path) return inv.responder.reject(path.error());
            std::string base = fs::path(*path).filename().string();
            if (base.empty()) base = fs::path(*path).parent_path().filename().string();
            const std::string ext = opt_text_arg(inv, "ext");
            if (!ext.empty() && base.size() > ext.size() &&
                base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
                base.erase(base.size() - ext.size());
            inv.responder.resolve(base);
        });
    }
    std::string family() const override { return "path"; }

private:
    // AppConfig and AppData come from the application handle, Home and Temp from GLib, and the
    // rest from user_dir, where an empty result becomes "unknown path". Any other name is
    // rejected.
    static Result<fs::path> directory(const std::string& name, AppHandle& app) {
        if (name == "AppConfig") return app.app_config_dir();
        if (name == "AppData") return app.app_data_dir();
        auto special = [](UserDir d) -> Result<fs::path> {
            fs::path p = user_dir(d);
            if (p.empty()) return err("unknown path");
            return p;
        };
        if (name == "Home") return fs::path(g_get_home_dir());
        if (name == "Temp") return fs::path(g_get_tmp_dir());
        if (name == "Desktop") return special(UserDir::desktop);
        if (name == "Document") return special(UserDir::documents);
        if (name == "Download") return special(UserDir::downloads);
        return err(fmt::format("unknown directory {}", name));
    }
    // One non-string element rejects the whole list.
    static Result<std::vector<std::string>> path_list(const Invocation& inv) {
        const Json* v = arg(inv, "paths");
        if (!v || !v->is_array()) return err(invalid_args("paths", inv.command, "expected a list of strings"));
        std::vector<std::string> out;
        for (const auto& s : *v) {
            if (!s.is_string()) return err(invalid_args("paths", inv.command, "expected a list of strings"));
            out.push_back(s.get<std::string>());
        }
        return out;
    }
    // Wraps a handler over the required "path" string; its Result goes to answer, so a failure
    // message reaches the caller as a rejection.
    void text_op(const std::string& name, std::function<Result<OJson>(const fs::path&)> fn) {
        op(name, [fn = std::move(fn)](Invocation& inv, AppHandle&) {
            auto path = text_arg(inv, "path");
            if (!path) return inv.responder.reject(path.error());
            inv.responder.answer(fn(*path));
        });
    }
};

}  // namespace

// Each factory returns a new plugin instance, so per-instance state such as listener ids is not
// shared.
std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> webview_plugin() { return std::make_unique<WebviewPlugin>(); }
std::unique_ptr<Plugin> app_plugin() { return std::make_unique<AppPlugin>(); }
std::unique_ptr<Plugin> path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace shell
