// Active displays and the pointer, in the display server's pixels of the desktop's global space: the space of a
// window's physical position, whatever scale the toolkit draws at.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct Point {
    double x = 0, y = 0;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

struct DisplayInfo {
    std::uint32_t id = 0;  // the display server's own id of the monitor
    std::string name;      // e.g. "screen" or the output name
    Rect bounds;
    bool primary = false;
};

class Displays {
public:
    virtual ~Displays() = default;
    // Primary display first, then the others in the server's order; empty when none is active.
    virtual shell::Result<std::vector<DisplayInfo>> active_displays() = 0;
    virtual shell::Result<Point> pointer_location() = 0;
};

// The X11 backend (XRandR monitors, XQueryPointer) on $DISPLAY.
std::shared_ptr<Displays> x11_displays();

}  // namespace platform
