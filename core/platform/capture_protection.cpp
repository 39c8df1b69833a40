#include "capture_protection.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

namespace platform {

namespace {

class DesktopCaptureProtection : public CaptureProtection {
public:
    shell::Result<void> set_protected(shell::NativeWindow& window, bool on) override {
        if (!on) return {};  // every window is capturable already
        GdkDisplay* display = window.native_handle() ? gtk_widget_get_display(GTK_WIDGET(window.native_handle()))
                                                     : gdk_display_get_default();
        // Saying so is the honest answer: reporting success would tell the user the window is hidden when it is not.
        if (display && GDK_IS_WAYLAND_DISPLAY(display))
            return shell::err("the Wayland display server cannot exclude windows from screen capture");
        return shell::err("the X11 display server cannot exclude windows from screen capture");
    }

    bool available() const override { return false; }
};

}  // namespace

std::shared_ptr<CaptureProtection> desktop_capture_protection() { return std::make_shared<DesktopCaptureProtection>(); }

}  // namespace platform
