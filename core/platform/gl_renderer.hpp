// Whether this machine draws GL with a GPU, so the window can skip composited drawing when it does not.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

struct GlFacts {
    bool render_node = false;      // a DRI render node (renderD*) exists
    std::string renderer;          // GL_RENDERER of a context made on it; empty when none was made
    bool software_forced = false;  // LIBGL_ALWAYS_SOFTWARE is set to a true value
};

// How the web view should draw.
enum class WebDrawing {
    WebKitDefault,  // WebKit's own choice: composited with GL when it wants to
    NonComposited,  // never composite: the page is painted on the CPU straight into the window
};

// True when GL renders in software: forced, no render node, or a software renderer's name.
bool gl_in_software(const GlFacts& facts);

// The drawing mode for these facts. `webkit_env_override`: the user set WebKit's own compositing switch
// (WEBKIT_DISABLE_COMPOSITING_MODE or WEBKIT_FORCE_COMPOSITING_MODE), which WebKit then follows by itself.
WebDrawing choose_web_drawing(const GlFacts& facts, bool webkit_env_override);

// Whether a window that asks to be transparent gets a transparent window and web view. What lies behind a window
// shows through it only where a compositing manager blends the two (`screen_composited`), and the web view's frames
// are exact on a clear background only when it composites: painted straight into the window (`NonComposited`, or
// WebKit's own WEBKIT_DISABLE_COMPOSITING_MODE), WebKit lays each update over what the window held, so the pixels of
// anything the page no longer draws stay on screen. Elsewhere the window is opaque.
bool window_can_be_transparent(bool screen_composited, WebDrawing drawing, bool webkit_compositing_disabled);

// Looks for render nodes in `dri_dir` and, when there is one, asks EGL (loaded only then) for the renderer's name.
// Reads LIBGL_ALWAYS_SOFTWARE from the environment.
GlFacts probe_gl(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace platform
