/*
 * Tests the GL-based choices. choose_web_drawing maps a GlFacts value plus WebKit's own switch to
 * a WebDrawing mode, and window_can_be_transparent combines that mode with the compositing state.
 * probe_gl builds GlFacts from a device folder. The first two are pure and driven by case tables.
 * The probe test creates files named like device nodes in fresh folders and changes
 * LIBGL_ALWAYS_SOFTWARE, restoring it at the end.
 */
#include "support/plugin_harness.hpp"

#include "platform/gl_renderer.hpp"

#include <cstdlib>
#include <fstream>

using platform::GlFacts;
using platform::WebDrawing;

TEST(GlRenderer, SoftwareGlOrNoGpuMeansNonCompositedDrawing) {
    struct Case {
        const char* what;
        GlFacts facts;
        bool webkit_override;
        WebDrawing expected;
    };
    // Per the table, the renderer string is matched without regard to case against software names
    // (llvmpipe, softpipe, swrast, Software Rasterizer). A virgl string naming a host GPU, or an
    // empty string with a render node, still counts as a GPU. The webkit_override flag outweighs
    // every fact in the table.
    const Case cases[] = {
        {"no render node (a virtual machine, Xvfb)", {false, "", false}, false, WebDrawing::NonComposited},
        {"Mesa llvmpipe on a render node",
         {true, "llvmpipe (LLVM 15.0.6, 256 bits)", false},
         false,
         WebDrawing::NonComposited},
        {"softpipe", {true, "softpipe", false}, false, WebDrawing::NonComposited},
        {"classic swrast, upper case", {true, "Mesa DRI SWRAST", false}, false, WebDrawing::NonComposited},
        {"named software rasterizer", {true, "Software Rasterizer", false}, false, WebDrawing::NonComposited},
        {"a GPU, but software forced",
         {true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
         false,
         WebDrawing::NonComposited},
        {"an Intel GPU", {true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false}, false, WebDrawing::WebKitDefault},
        {"an AMD GPU",
         {true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
         false,
         WebDrawing::WebKitDefault},
        {"a host GPU through virgl",
         {true, "virgl (Mesa Intel(R) Xe Graphics)", false},
         false,
         WebDrawing::WebKitDefault},
        {"a render node whose renderer could not be read", {true, "", false}, false, WebDrawing::WebKitDefault},
        {"no GPU, but the user set WebKit's own switch", {false, "", false}, true, WebDrawing::WebKitDefault},
        {"llvmpipe, but the user set WebKit's own switch", {true, "llvmpipe", false}, true, WebDrawing::WebKitDefault},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::choose_web_drawing(c.facts, c.webkit_override), c.expected) << c.what;
}

TEST(GlRenderer, AWindowIsTransparentOnlyWhereItsFramesAreExactAndSomethingShowsThrough) {
    struct Case {
        const char* what;
        bool composited;
        WebDrawing drawing;
        bool compositing_disabled;
        bool expected;
    };
    // Only the first row is true: transparency needs a compositing manager, composited drawing and
    // compositing not disabled, and losing any one of them turns it off.
    const Case cases[] = {
        {"a compositing manager and a web view that composites", true, WebDrawing::WebKitDefault, false, true},
        {"no compositing manager (plain X11, Xvfb)", false, WebDrawing::WebKitDefault, false, false},
        {"painted straight into the window (GL in software)", true, WebDrawing::NonComposited, false, false},
        {"neither", false, WebDrawing::NonComposited, false, false},
        {"WebKit's own switch turned compositing off", true, WebDrawing::WebKitDefault, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::window_can_be_transparent(c.composited, c.drawing, c.compositing_disabled), c.expected)
            << c.what;
}

TEST(GlRenderer, TheProbeAsksForARendererOnlyWhereThereIsARenderNode) {
    // The variable is saved and cleared first so the outer environment cannot mark the first
    // probes as software-forced. At the end, an unset variable is put back as unset, not as an
    // empty value.
    const char* saved = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    const std::string saved_value = saved ? saved : "";
    unsetenv("LIBGL_ALWAYS_SOFTWARE");

    const auto empty = test_support::fresh_dir("gl-empty");
    std::ofstream(empty / "card0").put('\0');  // a display node alone does not render
    // Only a renderD file counts as a render node: card0 alone gives render_node false and no
    // renderer string, and a missing folder also gives render_node false.
    const GlFacts none = platform::probe_gl(empty);
    EXPECT_FALSE(none.render_node);
    EXPECT_TRUE(none.renderer.empty());
    EXPECT_FALSE(platform::probe_gl(empty / "missing").render_node);

    // The renderer comes from a real EGL context (on a machine without a GPU, Mesa's software one).
    const auto with_node = test_support::fresh_dir("gl-node");
    std::ofstream(with_node / "renderD128").put('\0');
    const GlFacts node = platform::probe_gl(with_node);
    EXPECT_TRUE(node.render_node);
    EXPECT_FALSE(node.renderer.empty()) << "no EGL renderer could be read";

    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // With the variable at "1" the probe reports software_forced and leaves the renderer empty.
    // With "0" it is not forced, so the value is read, not just its presence.
    const GlFacts forced = platform::probe_gl(with_node);
    EXPECT_TRUE(forced.software_forced);
    EXPECT_TRUE(forced.renderer.empty());
    setenv("LIBGL_ALWAYS_SOFTWARE", "0", 1);
    EXPECT_FALSE(platform::probe_gl(with_node).software_forced);

    if (saved) setenv("LIBGL_ALWAYS_SOFTWARE", saved_value.c_str(), 1);
    else unsetenv("LIBGL_ALWAYS_SOFTWARE");
}
