/*
 * Gathers the GL facts and turns them into drawing decisions. probe_gl reads the environment,
 * scans the DRI directory and loads libEGL only when a render node exists and software is not
 * forced. gl_in_software reduces those facts to a verdict, choose_web_drawing acts on it unless
 * the user set WebKit's own switch, and window_can_be_transparent takes the chosen mode.
 */
#include "gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace platform {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Unset or empty is false; any other value is true unless it is 0, false or no in any case, so
// "Yes" and "1" count as true and "FALSE" does not.
bool env_true(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    const std::string s = lower(v);
    return s != "0" && s != "false" && s != "no";
}

// An error opening or stepping through the directory ends the scan with false, so a missing
// /dev/dri means no render node.
bool has_render_node(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

using GetProc = void* (*)(const char*);

// The renderer's name from a throw-away surfaceless EGL context; empty when any step fails. libEGL is opened here
// and closed again, so a machine without a render node never loads a GL driver for this.
std::string egl_renderer() {
    void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return {};
    std::string name;
    // Every EGL and GL entry point, glGetString included, is looked up through eglGetProcAddress;
    // if one that the probe needs is absent, the probe is skipped and the name stays empty.
    auto get_proc = reinterpret_cast<GetProc>(dlsym(lib, "eglGetProcAddress"));
    if (get_proc) {
        auto get_platform_display =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(get_proc("eglGetPlatformDisplayEXT"));
        auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(get_proc("eglInitialize"));
        auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(get_proc("eglTerminate"));
        auto bind_api = reinterpret_cast<PFNEGLBINDAPIPROC>(get_proc("eglBindAPI"));
        auto create_context = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(get_proc("eglCreateContext"));
        auto destroy_context = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(get_proc("eglDestroyContext"));
        auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(get_proc("eglMakeCurrent"));
        auto release_thread = reinterpret_cast<PFNEGLRELEASETHREADPROC>(get_proc("eglReleaseThread"));
        using GetString = const unsigned char* (*)(unsigned);
        auto get_string = reinterpret_cast<GetString>(get_proc("glGetString"));
        EGLDisplay display = EGL_NO_DISPLAY;
        if (get_platform_display)
            display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY && initialize && terminate && bind_api && create_context && destroy_context &&
            make_current && get_string && initialize(display, nullptr, nullptr)) {
            const std::array<EGLint, 3> attribs{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
            EGLContext ctx = EGL_NO_CONTEXT;
            if (bind_api(EGL_OPENGL_ES_API))
                ctx = create_context(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs.data());
            if (ctx != EGL_NO_CONTEXT) {
                if (make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
                    constexpr unsigned kGlRenderer = 0x1F01;
                    if (const unsigned char* r = get_string(kGlRenderer)) name = reinterpret_cast<const char*>(r);
                    // The context is released before it is destroyed, and then the display and
                    // thread state are dropped, so nothing of the probe stays current on the
                    // calling thread.
                    make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                }
                destroy_context(display, ctx);
            }
            terminate(display);
            if (release_thread) release_thread();
        }
    }
    // The renderer text was already copied into `name`, so it stays valid after libEGL is
    // unloaded.
    dlclose(lib);
    return name;
}

}  // namespace

bool gl_in_software(const GlFacts& facts) {
    // A render node with an empty renderer name, as when the EGL probe failed, counts as hardware,
    // since none of the names below match.
    if (facts.software_forced || !facts.render_node) return true;
    // Mesa's software rasterisers name themselves in the renderer string.
    const std::string r = lower(facts.renderer);
    for (std::string_view soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (r.find(soft) != std::string::npos) return true;
    return false;
}

WebDrawing choose_web_drawing(const GlFacts& facts, bool webkit_env_override) {
    // WebKit follows its own variable, so the probed facts are not used.
    if (webkit_env_override) return WebDrawing::WebKitDefault;
    return gl_in_software(facts) ? WebDrawing::NonComposited : WebDrawing::WebKitDefault;
}

bool window_can_be_transparent(bool screen_composited, WebDrawing drawing, bool webkit_compositing_disabled) {
    // On a composited screen with software GL, the NonComposited mode makes the window opaque.
    return screen_composited && drawing == WebDrawing::WebKitDefault && !webkit_compositing_disabled;
}

GlFacts probe_gl(const std::filesystem::path& dri_dir) {
    GlFacts facts;
    facts.software_forced = env_true("LIBGL_ALWAYS_SOFTWARE");
    facts.render_node = has_render_node(dri_dir);
    // Either of these conditions already decides gl_in_software, so EGL is loaded only when the
    // renderer's name can change the answer.
    if (facts.render_node && !facts.software_forced) facts.renderer = egl_renderer();
    return facts;
}

}  // namespace platform
