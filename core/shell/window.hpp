// A window as the core and the plug-ins see it; to the platform layer it is a native window (base/native_window.hpp).
// Every method must be called on the main thread unless it says otherwise.
#pragma once

#include "base/native_window.hpp"
#include "base/result.hpp"

#include <string>

namespace shell {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

class Window : public NativeWindow {
public:
    virtual std::string title() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual bool is_decorated() const = 0;
    virtual bool is_always_on_top() const = 0;
    virtual double scale_factor() const = 0;
    // Inner size in logical pixels; outer position in physical pixels of the desktop.
    virtual LogicalSize inner_size() const = 0;
    virtual PhysicalPosition outer_position() const = 0;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_size(LogicalSize size) = 0;
    virtual Result<void> set_always_on_top(bool on) = 0;
    virtual Result<void> set_position(PhysicalPosition pos) = 0;
    virtual Result<void> set_maximized(bool on) = 0;
    virtual Result<void> set_fullscreen(bool on) = 0;
    virtual Result<void> set_decorated(bool on) = 0;
    virtual Result<void> start_dragging() = 0;
    virtual Result<void> close() = 0;
};

}  // namespace shell
