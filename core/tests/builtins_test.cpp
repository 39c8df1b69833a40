/*
 * Tests the built-in window, webview, app and path plugins through a harness that installs all
 * four over one fake window labelled "overlay". The first test checks the ACL: commands the
 * capability leaves out are refused with its message before they reach any plugin or the window,
 * and a window the capability does not name may not call even a query. The second drives the
 * allowed queries and actions and reads back the fake window's recorded calls and state, along
 * with the argument, lookup and window errors. The third checks the app's identity answers, taken
 * from the config, and the path plugin's arithmetic.
 */
#include "support/plugin_harness.hpp"

#include <fmt/format.h>

using namespace shell;
using shell::fixtures::Harness;

namespace {

// Each test builds its own harness in a fresh directory, so nothing carries over between tests.
// The plugins are added first and then the single window, and calls come from that window unless a
// caller label is given.
struct BuiltinHarness : Harness {
    BuiltinHarness() : Harness(test_support::fresh_dir("builtins"), config()) {
        add(window_plugin());
        add(webview_plugin());
        add(app_plugin());
        add(path_plugin());
        window = app.add_window("overlay");
    }
    // The three values the app plugin answers in the third test. The window's title query answers
    // the product name too.
    static AppConfig config() {
        AppConfig c;
        c.product_name = "Quorvel AI";
        c.version = "0.3.0";
        c.identifier = "ai.quorvel.app";
        return c;
    }
    // The fake behind "overlay". The tests set its scale and fail_with, and read back its calls,
    // size and always_on_top.
    std::shared_ptr<FakeWindow> window;
};

}  // namespace

TEST(ShellAcl, RefusesTheWindowOperationsTheCapabilityLeavesOut) {
    BuiltinHarness h;
    // The list also names commands of plugins the harness never adds (fs, shell, process, dialog).
    // They still get the ACL message rather than an unknown-command error, so the check against
    // the capability comes first.
    const char* refused[] = {
        "plugin:window|close",
        "plugin:window|destroy",
        "plugin:window|set_position",
        "plugin:window|set_content_protected",
        "plugin:window|set_title",
        "plugin:window|set_decorations",
        "plugin:window|set_fullscreen",
        "plugin:window|maximize",
        "plugin:window|set_resizable",
        "plugin:webview|set_webview_size",
        "plugin:fs|remove",
        "plugin:fs|write_file",
        "plugin:shell|execute",
        "plugin:process|kill",
        "plugin:dialog|confirm",
    };
    for (const char* cmd : refused) {
        // Every command gets the same label and value arguments, so the refusal does not depend on
        // what the arguments hold.
        auto r = h.call(cmd, {{"label", "overlay"}, {"value", false}});
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", cmd));
    }
    // Not one refused command reached the fake, not even as a recorded call.
    EXPECT_TRUE(h.window->calls.empty());
    // A window the capability does not name may call nothing.
    EXPECT_EQ(h.call("plugin:window|is_visible", {{"label", "overlay"}}, "popup").error(),
              "Command plugin:window|is_visible not allowed by ACL");
}

TEST(WindowPlugin, QueriesAndTheAllowedActionsReachTheWindow) {
    BuiltinHarness h;
    h.window->scale = 2;
    EXPECT_EQ(h.call("plugin:window|get_all_windows").value(), OJson::array({"overlay"}));
    EXPECT_EQ(h.call("plugin:window|inner_size", {{"label", "overlay"}}).value(),
              (OJson{{"width", 1280.0}, {"height", 1520.0}}));
    EXPECT_EQ(h.call("plugin:window|title", {{"label", "overlay"}}).value(), "Quorvel AI");
    // No label is given, so the plugin answers for the calling window, whose scale was set to 2
    // above.
    EXPECT_EQ(h.call("plugin:window|scale_factor").value(), 2.0);  // the caller's own window by default

    ASSERT_TRUE(
        h.call("plugin:window|set_size", {{"label", "overlay"}, {"value", {{"width", 420}, {"height", 600}}}}).ok());
    EXPECT_EQ(h.window->size.width, 420);
    EXPECT_EQ(h.window->size.height, 600);
    ASSERT_TRUE(h.call("plugin:window|set_always_on_top", {{"label", "overlay"}, {"value", true}}).ok());
    EXPECT_TRUE(h.window->always_on_top);
    ASSERT_TRUE(h.call("plugin:window|hide", {{"label", "overlay"}}).ok());
    EXPECT_EQ(h.call("plugin:window|is_visible", {{"label", "overlay"}}).value(), OJson(false));
    ASSERT_TRUE(h.call("plugin:window|show", {{"label", "overlay"}}).ok());
    ASSERT_TRUE(h.call("plugin:window|set_focus", {{"label", "overlay"}}).ok());
    ASSERT_TRUE(h.call("plugin:window|start_dragging", {{"label", "overlay"}}).ok());
    EXPECT_EQ(h.window->calls, (std::vector<std::string>{"set_size", "set_always_on_top", "hide", "show", "set_focus",
                                                         "start_dragging"}));

    // A zero width fails the size check and is reported as an argument error naming both `value`
    // and the command.
    EXPECT_EQ(
        h.call("plugin:window|set_size", {{"label", "overlay"}, {"value", {{"width", 0}, {"height", 600}}}}).error(),
        "invalid args `value` for command `plugin:window|set_size`: the size must be positive");
    EXPECT_EQ(h.call("plugin:window|hide", {{"label", "main"}}).error(), "window not found: main");
    // Once fail_with is set, the fake's failure is passed to the caller word for word.
    h.window->fail_with = "the window is gone";
    EXPECT_EQ(h.call("plugin:window|show", {{"label", "overlay"}}).error(), "the window is gone");
    // Each webview is listed with the label of the window that holds it.
    EXPECT_EQ(h.call("plugin:webview|get_all_webviews").value(),
              OJson::array({OJson{{"label", "overlay"}, {"windowLabel", "overlay"}}}));
}

TEST(AppAndPathPlugins, AnswerTheIdentityAndPathArithmetic) {
    BuiltinHarness h;
    EXPECT_EQ(h.call("plugin:app|name").value(), "Quorvel AI");
    EXPECT_EQ(h.call("plugin:app|version").value(), "0.3.0");
    EXPECT_EQ(h.call("plugin:app|identifier").value(), "ai.quorvel.app");
    EXPECT_EQ(h.call("plugin:app|shell_version").value(), (OJson{{"name", kShellName}, {"version", kShellVersion}}));

    // The directory name is resolved to the app's own config directory and answered as a plain
    // string.
    EXPECT_EQ(h.call("plugin:path|resolve_directory", {{"directory", "AppConfig"}}).value(),
              h.app.app_config_dir().value().string());
    EXPECT_EQ(h.call("plugin:path|resolve_directory", {{"directory", "Nowhere"}}).error(), "unknown directory Nowhere");
    // Each case is a command suffix, its arguments and the expected answer. join applies "../"
    // after joining ("/a" + "b/" + "../c.txt" gives "/a/c.txt"), basename strips only the given
    // ext, and extname answers without the dot.
    const std::tuple<const char*, Json, OJson> cases[] = {
        {"join", {{"paths", {"/a", "b/", "../c.txt"}}}, "/a/c.txt"},
        {"normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
        {"basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, "b.tar"},
        {"dirname", {{"path", "/a/b.txt"}}, "/a"},
        {"extname", {{"path", "/a/b.md"}}, "md"},
        {"is_absolute", {{"path", "a/b"}}, false},
    };
    for (const auto& [op, args, expected] : cases) {
        auto r = h.call(std::string("plugin:path|") + op, args);
        ASSERT_TRUE(r.ok()) << op << ": " << r.error();
        EXPECT_EQ(r.value(), expected) << op;
    }
    // A path with no extension is an error rather than an empty answer.
    EXPECT_EQ(h.call("plugin:path|extname", {{"path", "/a/b"}}).error(), "Path does not have an extension");
}
