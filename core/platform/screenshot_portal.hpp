// Screenshots where the display server gives the process no screen to read: the desktop's Screenshot portal
// (org.freedesktop.portal.Screenshot on the session bus), which takes the screenshot itself and may ask the user first.
#pragma once

#include "base/native_window.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// How a screenshot of the desktop a window stands on is taken.
enum class ScreenshotWay {
    X11,     // reading the X server's root window (the screenshot tool)
    Portal,  // asking the desktop's Screenshot portal
};

// The way for the desktop `window` runs on (the toolkit's default display when it is null or has no handle): the
// portal for a Wayland client, and for an X11 client of a Wayland session (its Xwayland has no root window showing
// the screen); the X server otherwise. Main thread only.
ScreenshotWay screenshot_way(const shell::NativeWindow* window);

class ScreenshotPortal {
public:
    virtual ~ScreenshotPortal() = default;
    // Blocking, never on the main thread: the PNG of the whole screen the portal hands over. The file it wrote is
    // read and deleted. The errors say what the desktop answered.
    virtual shell::Result<std::vector<std::uint8_t>> take_png() = 0;
};

// The portal of the session bus, asked through GDBus.
std::shared_ptr<ScreenshotPortal> desktop_screenshot_portal();
// The same on the bus at `bus_address` (a D-Bus address), a connection of its own for each screenshot.
std::shared_ptr<ScreenshotPortal> screenshot_portal_at(const std::string& bus_address);

}  // namespace platform
