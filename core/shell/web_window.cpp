/*
 * Implements the shell's `Window` over one GTK top-level window and builds and paints such
 * windows. Every `WebWindow` method first checks the widget pointer: once `forget` has cleared it,
 * queries return neutral values (false, empty, zero, scale 1) and actions return the "window is
 * closed" error from `gone`. `new_top_level` turns a window configuration into an unshown GTK
 * window, and `paint_web_view` then sets its web view's background and, on machines without a GPU,
 * keeps WebKit off hardware acceleration. Both rely on `web_drawing`, which decides the drawing
 * path once per process.
 */
#include "web_window.hpp"

#include "platform/gl_renderer.hpp"

#include <fmt/format.h>
#include <gdk/gdkwayland.h>

#include <algorithm>
#include <cstdlib>

namespace shell {

// GTK may report no title; both that case and a forgotten window give an empty string.
std::string WebWindow::title() const {
    const char* t = w_ ? gtk_window_get_title(w_) : nullptr;
    return t ? t : "";
}
bool WebWindow::is_visible() const { return w_ && gtk_widget_get_visible(GTK_WIDGET(w_)); }
bool WebWindow::is_focused() const { return w_ && gtk_window_is_active(w_); }
bool WebWindow::is_maximized() const { return w_ && gtk_window_is_maximized(w_); }
bool WebWindow::is_fullscreen() const {
    GdkWindow* gw = w_ ? gtk_widget_get_window(GTK_WIDGET(w_)) : nullptr;
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
}
bool WebWindow::is_decorated() const { return w_ && gtk_window_get_decorated(w_); }
// GTK's scale factor is a whole number, so this is 1.0, 2.0 and so on, and 1.0 once the widget is
// gone.
double WebWindow::scale_factor() const { return w_ ? gtk_widget_get_scale_factor(GTK_WIDGET(w_)) : 1.0; }
LogicalSize WebWindow::inner_size() const {
    int width = 0, height = 0;
    if (w_) gtk_window_get_size(w_, &width, &height);
    return {double(width), double(height)};
}
// GTK reports the position in logical pixels, and multiplying by the integer scale gives physical
// ones: (100, 50) at scale 2 becomes (200, 100).
PhysicalPosition WebWindow::outer_position() const {
    if (!w_) return {0, 0};
    int x = 0, y = 0;
    gtk_window_get_position(w_, &x, &y);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
    return {x * s, y * s};
}

Result<void> WebWindow::show() {
    if (!w_) return gone();
    gtk_widget_show_all(GTK_WIDGET(w_));
    gtk_window_present(w_);
    return {};
}
Result<void> WebWindow::hide() {
    if (!w_) return gone();
    gtk_widget_hide(GTK_WIDGET(w_));
    return {};
}
Result<void> WebWindow::set_focus() {
    if (!w_) return gone();
    gtk_window_present(w_);
    return {};
}
Result<void> WebWindow::set_size(LogicalSize s) {
    if (!w_) return gone();
    // Rounds to the nearest pixel and never asks for less than 1: 799.6 becomes 800, and 0.2
    // becomes 1.
    gtk_window_resize(w_, std::max(1, int(s.width + 0.5)), std::max(1, int(s.height + 0.5)));
    return {};
}
bool WebWindow::is_always_on_top() const {
    // If "above" was never requested, or the widget is gone, the last request is the answer.
    if (!on_top_ || !w_) return on_top_;
    // A Wayland compositor decides the stacking itself; GTK has no way to ask it for "above", and the window's state
    // says whether it was given. X11 window managers honour the hint: there the request stands for the state.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w_));
    if (gw && GDK_IS_WAYLAND_WINDOW(gw)) return gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE;
    return true;
}
Result<void> WebWindow::set_always_on_top(bool on) {
    if (!w_) return gone();
    gtk_window_set_keep_above(w_, on);
    // Kept because the X11 path of `is_always_on_top` has no other way to learn what was asked.
    on_top_ = on;
    return {};
}
Result<void> WebWindow::set_position(PhysicalPosition p) {
    if (!w_) return gone();
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
    // Integer division truncates, so (201, 100) at scale 2 moves to logical (100, 50), and
    // `outer_position` then reads back (200, 100).
    gtk_window_move(w_, p.x / s, p.y / s);
    return {};
}
Result<void> WebWindow::set_maximized(bool on) {
    if (!w_) return gone();
    on ? gtk_window_maximize(w_) : gtk_window_unmaximize(w_);
    return {};
}
Result<void> WebWindow::set_fullscreen(bool on) {
    if (!w_) return gone();
    on ? gtk_window_fullscreen(w_) : gtk_window_unfullscreen(w_);
    return {};
}
Result<void> WebWindow::set_decorated(bool on) {
    if (!w_) return gone();
    gtk_window_set_decorated(w_, on);
    return {};
}
Result<void> WebWindow::start_dragging() {
    if (!w_) return gone();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err("no pointer device");
    int x = 0, y = 0;
    // With no screen argument the pointer position is in root-window coordinates, which is what
    // the move drag takes.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a move with button 1 from wherever the pointer is now, so the drag follows the mouse
    // without needing the button event that caused it.
    gtk_window_begin_move_drag(w_, 1, x, y, GDK_CURRENT_TIME);
    return {};
}
Result<void> WebWindow::close() {
    if (!w_) return gone();
    // This only asks GTK to close, as the title bar's close button would; the widget is destroyed
    // later, and `forget` then clears the pointers.
    gtk_window_close(w_);
    return {};
}

// The label tells the caller which window was already gone.
Result<void> WebWindow::gone() const { return err(fmt::format("window {} is closed", label_)); }

namespace {

// Without a GPU, WebKit's composited path rasterises every animation frame of every layer in software on many
// threads; painting straight into the window costs a fraction of that. With a GPU WebKit chooses by itself.
platform::WebDrawing web_drawing() {
    // The static is set on the first call, so the GL probe and the two environment variables are
    // read once; setting either variable counts as the user having chosen the mode.
    static const platform::WebDrawing drawing =
        platform::choose_web_drawing(platform::probe_gl(), std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") ||
                                                               std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"));
    return drawing;
}

}  // namespace

GtkWidget* new_top_level(const WindowConfig& wc, std::span<const std::uint8_t> icon_rgba, bool& transparent) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Cleared first so that a caller sees false even when no window could be made.
    transparent = false;
    if (!win) return nullptr;
    gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), int(wc.width), int(wc.height));
    GdkGeometry geo{};
    int hints = 0;
    // One positive bound is enough to set the hint, and the other stays 0: a minimum of 420 by 0
    // allows any height.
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
    // A transparent background needs the configuration to ask for it, a compositing screen and a
    // drawing path that supports it; otherwise the window stays opaque.
    transparent = wc.transparent && platform::window_can_be_transparent(
                                        gdk_screen_is_composited(gtk_widget_get_screen(win)), web_drawing(),
                                        std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr);
    if (transparent) {
        GdkScreen* screen = gtk_widget_get_screen(win);
        // The RGBA visual is set before the window is shown, and app-paintable keeps the theme
        // from filling the background it is meant to show through.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
    }
    // Only exactly 32 × 32 × 4 = 4096 bytes make an icon, with rows of 128 bytes; the null destroy
    // function leaves the pixels to their owner.
    if (icon_rgba.size() == 32 * 32 * 4) {
        // The pixels are the configuration's, which outlives the window: the icon shares them.
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_data(icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(win), icon);
        // The window keeps its own reference to the icon, so this one can be dropped at once.
        g_object_unref(icon);
    }
    return win;
}

void paint_web_view(WebKitWebView* view, const WindowConfig& wc, bool transparent) {
    if (transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (wc.transparent) {
        // Opaque in the colour a transparent window shows where nothing blends it with what lies behind, so
        // every update WebKit paints covers the whole of what it replaces.
        GdkRGBA black{0, 0, 0, 1};
        webkit_web_view_set_background_color(view, &black);
    }
    // The non-composited path paints straight into the window, so hardware acceleration is turned
    // off for this view.
    if (web_drawing() == platform::WebDrawing::NonComposited)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace shell
