// Window-state persistence: size, position, maximised, decorations and full screen of every window (never its
// visibility), kept in `.window-state.json` in the application config directory.
#pragma once

#include "json.hpp"
#include "window.hpp"

#include "platform/displays.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace shell {

struct WindowState {
    double width = 0, height = 0;  // inner size, logical pixels
    int x = 0, y = 0;              // outer position, physical pixels
    bool maximized = false;
    bool decorated = true;
    bool fullscreen = false;
};

inline constexpr const char* kWindowStateFile = ".window-state.json";

// What the window shows now. While maximised or full screen the window's own size says nothing about the size to
// come back to, so `previous` (the last normal state) keeps its size and position.
WindowState capture_state(const Window& w, const WindowState* previous);

// Whether a window of `s`'s size at `s`'s position (drawn at `scale`) can be reached there: a monitor holds the
// window's top edge (the page's drag region) — the full height of its top kReachable pixels and at least that
// width of it. A window saved on a monitor that is gone, or at a place no monitor shows, is not.
inline constexpr int kReachable = 64;
bool lands_on_a_monitor(const WindowState& s, double scale, std::span<const platform::DisplayInfo> monitors);

// Puts the saved state back; the position only where the window lands on one of `monitors`, otherwise the window
// manager places it.
void apply_state(Window& w, const WindowState& s, std::span<const platform::DisplayInfo> monitors);

std::map<std::string, WindowState> parse_window_states(const std::string& text);
std::string write_window_states(const std::map<std::string, WindowState>& states);

}  // namespace shell
