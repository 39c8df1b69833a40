// A window of the shell: one GTK top-level window holding one web view, as the core and the plug-ins see it
// (`Window`), and how such a window is made and painted.
#pragma once

#include "config.hpp"
#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <span>
#include <string>

namespace shell {

// GTK destroys the widget when the window closes; the shell then forgets it (`forget`), and from then on every
// query answers as for a hidden window and every action fails, so nothing touches the freed widget.
class WebWindow : public Window {
public:
    WebWindow(std::string label, GtkWindow* w, WebKitWebView* view) : label_(std::move(label)), w_(w), view_(view) {}

    const std::string& label() const override { return label_; }
    std::string title() const override;
    bool is_visible() const override;
    bool is_focused() const override;
    bool is_maximized() const override;
    bool is_fullscreen() const override;
    bool is_decorated() const override;
    // What was asked, except on Wayland, where the window's state says whether the compositor keeps it above.
    bool is_always_on_top() const override;
    double scale_factor() const override;
    LogicalSize inner_size() const override;
    PhysicalPosition outer_position() const override;

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> set_size(LogicalSize s) override;
    Result<void> set_always_on_top(bool on) override;
    Result<void> set_position(PhysicalPosition p) override;
    Result<void> set_maximized(bool on) override;
    Result<void> set_fullscreen(bool on) override;
    Result<void> set_decorated(bool on) override;
    Result<void> start_dragging() override;
    Result<void> close() override;
    void* native_handle() const override { return w_; }

    // nullptr once the window is forgotten.
    WebKitWebView* view() const { return view_; }
    // Called when GTK destroys the widget.
    void forget() {
        w_ = nullptr;
        view_ = nullptr;
    }

private:
    Result<void> gone() const;

    std::string label_;
    GtkWindow* w_;
    WebKitWebView* view_;
    bool on_top_ = false;
};

// The top-level window of `wc`, not shown yet: its title, default size, size bounds and decorations, `icon_rgba`
// (32x32 RGBA pixels; any other size: none) and, where `wc` asks for it and the screen can show it, a transparent
// background. `transparent` tells whether it got one.
GtkWidget* new_top_level(const WindowConfig& wc, std::span<const std::uint8_t> icon_rgba, bool& transparent);

// The web view's background for a window of `wc` (clear where the window is `transparent`), and the drawing path
// chosen for this machine.
void paint_web_view(WebKitWebView* view, const WindowConfig& wc, bool transparent);

}  // namespace shell
