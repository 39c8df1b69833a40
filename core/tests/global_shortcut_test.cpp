// Real X key grabs: needs a display (scripts/with-services provides Xvfb).
#include "support/plugin_harness.hpp"
#include "support/wait.hpp"

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

using namespace shell;
using shell::fixtures::Harness;

namespace {

bool have_display() { return std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr); }

// Calls the plug-in while GTK's loop runs, as the real window does.
Result<OJson> call(Harness& h, const std::string& op, Json args) {
    auto r = h.call("plugin:global-shortcut|" + op, std::move(args));
    while (g_main_context_iteration(nullptr, FALSE)) {}
    return r;
}

}  // namespace

TEST(GlobalShortcuts, RegistersOnceRefusesTakenKeysAndDeliversPressAndRelease) {
    if (!have_display()) GTEST_SKIP() << "no display";
    Harness h(test_support::fresh_dir("shortcuts"));
    h.add(global_shortcut_plugin());

    ASSERT_TRUE(call(h, "register", {{"shortcuts", {"CmdOrCtrl+Shift+X"}}}).ok());
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "CmdOrCtrl+Shift+X"}}).value(), OJson(true));
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "Alt+G"}}).value(), OJson(false));
    auto twice = call(h, "register", {{"shortcuts", {"CmdOrCtrl+Shift+X"}}});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "shortcut \"CmdOrCtrl+Shift+X\" is already registered");
    // The same keys in another notation are the same shortcut.
    EXPECT_FALSE(call(h, "register", {{"shortcuts", {"Ctrl+Shift+X"}}}).ok());

    // Another client holds Alt+G: registering it fails, and takes nothing else of the same call along.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const int g = XKeysymToKeycode(other, XStringToKeysym("g"));
    XGrabKey(other, g, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto taken = call(h, "register", {{"shortcuts", {"Alt+Q", "Alt+G"}}});
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "shortcut \"Alt+G\" is already taken by another application");
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "Alt+Q"}}).value(), OJson(false));
    XCloseDisplay(other);

    auto unknown = call(h, "register", {{"shortcuts", {"Hyper+G"}}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "invalid accelerator \"Hyper+G\": unknown modifier \"Hyper\"");

    // A key sent by another client (XTest through xdotool) arrives as a press and a release.
    ASSERT_EQ(std::system("xdotool key ctrl+shift+x"), 0);
    test_support::wait_until([&] {
        g_main_context_iteration(nullptr, FALSE);
        return h.app.events_named("global-shortcut").size() >= 2;
    });
    auto events = h.app.events_named("global-shortcut");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, (OJson{{"shortcut", "CmdOrCtrl+Shift+X"}, {"state", "Pressed"}}));
    EXPECT_EQ(events[1].payload, (OJson{{"shortcut", "CmdOrCtrl+Shift+X"}, {"state", "Released"}}));

    ASSERT_TRUE(call(h, "unregister", {{"shortcuts", {"CmdOrCtrl+Shift+X"}}}).ok());
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "CmdOrCtrl+Shift+X"}}).value(), OJson(false));
}

TEST(GlobalShortcuts, RefusesKeysTypedAsTextAndCapsWhatOnePageHolds) {
    if (!have_display()) GTEST_SKIP() << "no display";
    Harness h(test_support::fresh_dir("shortcuts-scope"));
    h.add(global_shortcut_plugin());

    // A key typed as text refuses the whole call: the acceptable one beside it is not taken either.
    for (const char* bare : {"m", "Shift+M", "Space"}) {
        auto r = call(h, "register", {{"shortcuts", {"Ctrl+Alt+F1", bare}}});
        ASSERT_FALSE(r.ok()) << bare;
        EXPECT_EQ(r.error(), fmt::format("shortcut \"{}\" refused: a global shortcut needs Ctrl, Alt or Super, "
                                         "unless its key is one of F1 to F24",
                                         bare));
        EXPECT_EQ(call(h, "is_registered", {{"shortcut", bare}}).value(), OJson(false));
        EXPECT_EQ(call(h, "is_registered", {{"shortcut", "Ctrl+Alt+F1"}}).value(), OJson(false));
    }
    // Typing into another application's window reaches it, not this page.
    ASSERT_EQ(std::system("xdotool key m"), 0);
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_TRUE(h.app.events_named("global-shortcut").empty());

    // One page holds up to 16, in one call or several; the 17th is refused, another page still has its own.
    auto keys = [](char from, char to) {
        std::vector<std::string> out;
        for (char c = from; c <= to; ++c) out.push_back(fmt::format("Ctrl+Alt+{}", c));
        return out;
    };
    ASSERT_TRUE(call(h, "register", {{"shortcuts", keys('A', 'J')}}).ok());
    auto over = call(h, "register", {{"shortcuts", keys('K', 'Q')}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "shortcut \"Ctrl+Alt+Q\" refused: a page may hold at most 16 global shortcuts");
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "Ctrl+Alt+K"}}).value(), OJson(false));
    auto sixteen = call(h, "register", {{"shortcuts", keys('K', 'P')}});
    ASSERT_TRUE(sixteen.ok()) << sixteen.error();
    auto seventeenth = call(h, "register", {{"shortcuts", {"Ctrl+Alt+Q"}}});
    ASSERT_FALSE(seventeenth.ok());
    EXPECT_EQ(seventeenth.error(), "shortcut \"Ctrl+Alt+Q\" refused: a page may hold at most 16 global shortcuts");
    auto other = h.call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Alt+Q"}}}, "main");
    EXPECT_TRUE(other.ok()) << other.error();

    // Released ones make room again.
    ASSERT_TRUE(call(h, "unregister", {{"shortcuts", {"Ctrl+Alt+A"}}}).ok());
    auto again = call(h, "register", {{"shortcuts", {"Ctrl+Alt+R"}}});
    EXPECT_TRUE(again.ok()) << again.error();
}

// Grabs belong to the document that made them: when it goes, they go, and only its own.
TEST(GlobalShortcuts, ADocumentThatGoesTakesItsGrabsAlong) {
    if (!have_display()) GTEST_SKIP() << "no display";
    Harness h(test_support::fresh_dir("shortcuts-document"));
    h.add(global_shortcut_plugin());
    auto overlay = h.app.add_window("overlay");
    ASSERT_TRUE(call(h, "register", {{"shortcuts", {"CmdOrCtrl+Shift+.", "Alt+G"}}}).ok());
    ASSERT_TRUE(h.call("plugin:global-shortcut|register", {{"shortcuts", {"Alt+Q"}}}, "main").ok());

    for (auto& p : h.plugins) p->on_window_event(*overlay, "document-gone", h.app);
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "CmdOrCtrl+Shift+."}}).value(), OJson(false));
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "Alt+G"}}).value(), OJson(false));
    EXPECT_EQ(call(h, "is_registered", {{"shortcut", "Alt+Q"}}).value(), OJson(true));

    // The key is released to the rest of the desktop: another client can grab it now.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    static int x_errors;
    x_errors = 0;
    auto* previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int { return ++x_errors, 0; });
    const int period = XKeysymToKeycode(other, XStringToKeysym("period"));
    XGrabKey(other, period, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    EXPECT_EQ(x_errors, 0) << "Ctrl+Shift+. is still grabbed";
    XCloseDisplay(other);

    // The next document registers again, and its key events arrive.
    ASSERT_TRUE(call(h, "register", {{"shortcuts", {"Alt+G"}}}).ok());
    ASSERT_EQ(std::system("xdotool key alt+g"), 0);
    test_support::wait_until([&] {
        g_main_context_iteration(nullptr, FALSE);
        return h.app.events_named("global-shortcut").size() >= 2;
    });
    auto events = h.app.events_named("global-shortcut");
    ASSERT_EQ(events.size(), 2u) << "Alt+G did not arrive as a press and a release";
    EXPECT_EQ(events[0].payload, (OJson{{"shortcut", "Alt+G"}, {"state", "Pressed"}}));
}
