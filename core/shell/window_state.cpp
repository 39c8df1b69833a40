/*
 * Saves each window's size, position, decorations, maximised and full-screen state by label, and
 * restores them at start-up. The plugin reads the file in `init` and applies each saved entry to
 * the window with the same label, placing it only where a listed monitor will show its top edge.
 * On "resized" and "moved" events it records the state of visible windows in `states_`. On
 * "close-requested" and at exit it writes every entry, readable by the owner only.
 */
#include "window_state.hpp"

#include "op_table.hpp"
#include "plugins.hpp"

#include "platform/file.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace shell {

namespace fs = std::filesystem;

// Example: a window saved at 640×760 and then maximised records maximized=true but keeps 640×760
// and the old position, so it comes back to that size once unmaximised.
WindowState capture_state(const Window& w, const WindowState* previous) {
    WindowState s;
    s.maximized = w.is_maximized();
    s.fullscreen = w.is_fullscreen();
    s.decorated = w.is_decorated();
    if ((s.maximized || s.fullscreen) && previous) {
        s.width = previous->width;
        s.height = previous->height;
        s.x = previous->x;
        s.y = previous->y;
    } else {
        const auto size = w.inner_size();
        const auto pos = w.outer_position();
        s.width = size.width;
        s.height = size.height;
        s.x = pos.x;
        s.y = pos.y;
    }
    return s;
}

bool lands_on_a_monitor(const WindowState& s, double scale, std::span<const platform::DisplayInfo> monitors) {
    // A zero, negative or NaN scale is treated as 1.
    if (!(scale > 0)) scale = 1;
    // A size never saved (or not a size) reads as the smallest band that still counts.
    const double width = s.width > 0 ? s.width * scale : kReachable;
    const double height = s.height > 0 ? s.height * scale : kReachable;
    const double band_w = std::min<double>(kReachable, width);
    const double band_h = std::min<double>(kReachable, height);
    for (const auto& m : monitors) {
        const auto& b = m.bounds;
        // Example at scale 2: a saved width of 640 is 1280 physical pixels, so at x=1900 on a
        // monitor spanning 0–1920 only 20 pixels overlap, fewer than 64, and the check fails
        // unless another monitor holds the rest.
        const double left = std::max<double>(s.x, b.x), right = std::min(s.x + width, b.x + b.width);
        const bool top_inside = s.y >= b.y && s.y + band_h <= b.y + b.height;
        if (top_inside && right - left >= band_w) return true;
    }
    return false;
}

void apply_state(Window& w, const WindowState& s, std::span<const platform::DisplayInfo> monitors) {
    (void)w.set_decorated(s.decorated);
    if (s.width > 0 && s.height > 0) (void)w.set_size({s.width, s.height});
    // With no monitors listed this is always false, so the window manager places the window.
    if (lands_on_a_monitor(s, w.scale_factor(), monitors)) (void)w.set_position({s.x, s.y});
    if (s.maximized) (void)w.set_maximized(true);
    if (s.fullscreen) (void)w.set_fullscreen(true);
}

std::map<std::string, WindowState> parse_window_states(const std::string& text) {
    std::map<std::string, WindowState> out;
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object, so
    // the result is an empty map.
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return out;
    for (const auto& [label, v] : j.items()) {
        if (!v.is_object()) continue;
        WindowState s;
        try {
            // `value` falls back to the default for a missing key but throws for a key of the
            // wrong type.
            s.width = v.value("width", 0.0);
            s.height = v.value("height", 0.0);
            s.x = v.value("x", 0);
            s.y = v.value("y", 0);
            s.maximized = v.value("maximized", false);
            s.decorated = v.value("decorated", true);
            s.fullscreen = v.value("fullscreen", false);
        } catch (const std::exception&) {
            continue;  // a window whose record has the wrong types starts with its configured state
        }
        out[label] = s;
    }
    return out;
}

std::string write_window_states(const std::map<std::string, WindowState>& states) {
    OJson j = OJson::object();
    for (const auto& [label, s] : states)
        j[label] = OJson{
            {"width", s.width},         {"height", s.height},        {"x", s.x}, {"y", s.y}, {"maximized", s.maximized},
            {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
    // Written with a two-space indent.
    return j.dump(2);
}

namespace {

class WindowStatePlugin : public OpTablePlugin {
public:
    explicit WindowStatePlugin(std::shared_ptr<platform::Displays> displays) : displays_(std::move(displays)) {}

    std::string family() const override { return "window-state"; }

    // Runs once the windows exist and before the page is loaded, so the page first lays out at the restored size.
    void init(AppHandle& app) override {
        auto dir = app.app_config_dir();
        if (!dir) return;
        // The path is kept even when no file exists yet, so `save` writes to the same place.
        file_ = *dir / kWindowStateFile;
        std::ifstream in(file_);
        if (!in) return;
        std::stringstream text;
        text << in.rdbuf();
        states_ = parse_window_states(text.str());
        // Monitors that cannot be listed place no window: the window manager does.
        std::vector<platform::DisplayInfo> monitors;
        if (displays_)
            if (auto listed = displays_->active_displays()) monitors = std::move(*listed);
        for (auto& w : app.windows()) {
            auto it = states_.find(w->label());
            if (it != states_.end()) apply_state(*w, it->second, monitors);
        }
    }

    void on_window_event(Window& w, const std::string& event, AppHandle& app) override {
        if (event == "resized" || event == "moved") {
            // Hidden windows are skipped, so a hidden window's entry keeps where it was last
            // shown.
            if (w.is_visible()) remember(w);
        } else if (event == "close-requested") {
            // Saved here as well as at exit, while the closing window can still be measured.
            save(app);
        }
    }

    void on_exit(AppHandle& app) override { save(app); }

private:
    void save(AppHandle& app) {
        // `init` may have stopped before setting the path, so it is worked out again here.
        if (file_.empty()) {
            auto dir = app.app_config_dir();
            if (!dir) return;
            file_ = *dir / kWindowStateFile;
        }
        // A hidden window no longer knows where it was shown: it keeps what was last seen of it.
        for (auto& w : app.windows())
            if (w->is_visible() || !states_.count(w->label())) remember(*w);
        // Where the windows were is the user's alone, like the rest of the folder.
        (void)platform::ensure_private_dir(file_.parent_path());
        // The file gets mode 0600, owner read and write only, even if an older file had another
        // mode.
        if (!platform::replace_file(file_, write_window_states(states_),
                                    {.new_mode = 0600, .keep_existing_mode = false}))
            std::cerr << "[window-state] could not save " << file_.string() << std::endl;
    }

    void remember(const Window& w) {
        auto it = states_.find(w.label());
        // The existing entry is passed along so that a maximised or full-screen window keeps its
        // last normal size and position.
        states_[w.label()] = capture_state(w, it == states_.end() ? nullptr : &it->second);
    }

    std::shared_ptr<platform::Displays> displays_;
    fs::path file_;
    std::map<std::string, WindowState> states_;
};

}  // namespace

std::unique_ptr<Plugin> window_state_plugin(std::shared_ptr<platform::Displays> displays) {
    return std::make_unique<WindowStatePlugin>(std::move(displays));
}

}  // namespace shell
