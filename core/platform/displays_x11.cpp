/*
 * Answers the Displays queries over X11, each call opening a private display connection that
 * Connection closes when the call returns. active_displays lists the active RandR monitors of the
 * root window, falls back to the whole default screen when there are none, and moves primary
 * displays to the front.
 */
#include "displays.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace platform {

namespace {

// Each call opens its own connection: calls come from worker threads and are rare (one per screenshot), and a
// private connection needs no locking against the toolkit's.
struct Connection {
    Display* d = XOpenDisplay(nullptr);
    ~Connection() {
        if (d) XCloseDisplay(d);
    }
};

class X11Displays : public Displays {
public:
    shell::Result<std::vector<DisplayInfo>> active_displays() override {
        Connection c;
        if (!c.d) return shell::err("cannot open the X display");
        Window root = DefaultRootWindow(c.d);
        int n = 0;
        // Only active monitors are asked for; when the call fails n stays 0, so the screen
        // fallback below is used.
        XRRMonitorInfo* mons = XRRGetMonitors(c.d, root, True, &n);
        std::vector<DisplayInfo> out;
        for (int i = 0; i < n; ++i) {
            DisplayInfo info;
            // The id is the monitor's name atom, whose text becomes the name.
            info.id = std::uint32_t(mons[i].name);
            char* name = XGetAtomName(c.d, mons[i].name);
            info.name = name ? name : "";
            if (name) XFree(name);
            info.bounds = {double(mons[i].x), double(mons[i].y), double(mons[i].width), double(mons[i].height)};
            info.primary = mons[i].primary;
            out.push_back(info);
        }
        if (mons) XRRFreeMonitors(mons);
        if (out.empty()) {
            // A server without RandR monitors still has its screen.
            Screen* s = DefaultScreenOfDisplay(c.d);
            out.push_back({0, "screen", {0, 0, double(WidthOfScreen(s)), double(HeightOfScreen(s))}, true});
        }
        // Stable, so displays keep the server's order within each group; the fallback screen is
        // marked primary.
        std::stable_partition(out.begin(), out.end(), [](const DisplayInfo& d) { return d.primary; });
        return out;
    }

    shell::Result<Point> pointer_location() override {
        Connection c;
        if (!c.d) return shell::err("cannot open the X display");
        Window root_ret, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // Root coordinates, the global space; false means the pointer is on another screen.
        if (!XQueryPointer(c.d, DefaultRootWindow(c.d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
            return shell::err("pointer is on another screen");
        return Point{double(rx), double(ry)};
    }
};

}  // namespace

std::shared_ptr<Displays> x11_displays() { return std::make_shared<X11Displays>(); }

}  // namespace platform
