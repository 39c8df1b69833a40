#include "plugin_harness.hpp"
#include "support/files.hpp"

#include "shell/window_state.hpp"

#include <fstream>
#include <sstream>

using namespace shell;
using test_support::read_file;

TEST(WindowState, ASavedWindowComesBackWithItsGeometryAndFlagsButNotItsVisibility) {
    const auto dir = shell::fixtures::fresh_dir("wstate");
    {
        HeadlessApp app(dir);
        auto w = app.add_window("overlay");
        auto plugin = window_state_plugin();
        plugin->init(app);  // no file yet: nothing applied
        EXPECT_TRUE(w->calls.empty());
        w->size = {500, 700};
        w->position = {120, 80};
        w->decorated = false;
        plugin->on_window_event(*w, "moved", app);
        // Hidden, the window reports no useful place any more; what was seen last is kept.
        w->visible = false;
        w->position = {0, 0};
        plugin->on_exit(app);
    }
    const auto file = dir / "config" / kWindowStateFile;
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(file).find("visible"), std::string::npos);

    HeadlessApp app(dir);
    auto w = app.add_window("overlay");
    auto other = app.add_window("main");
    window_state_plugin()->init(app);
    EXPECT_EQ(w->size.width, 500);
    EXPECT_EQ(w->size.height, 700);
    EXPECT_EQ(w->position.x, 120);
    EXPECT_EQ(w->position.y, 80);
    EXPECT_FALSE(w->decorated);
    EXPECT_FALSE(w->maximized);
    EXPECT_TRUE(w->visible);  // never hidden by a restore
    EXPECT_EQ(std::count(w->calls.begin(), w->calls.end(), "hide"), 0);
    EXPECT_TRUE(other->calls.empty());  // a window without a saved record keeps its configured state
}

TEST(WindowState, AMaximisedWindowKeepsTheNormalSizeToComeBackTo) {
    FakeWindow w("overlay");
    w.size = {640, 760};
    w.position = {10, 20};
    const WindowState normal = capture_state(w, nullptr);
    w.maximized = true;
    w.size = {1600, 1000};
    w.position = {0, 0};
    const WindowState max = capture_state(w, &normal);
    EXPECT_TRUE(max.maximized);
    EXPECT_EQ(max.width, 640);
    EXPECT_EQ(max.x, 10);

    FakeWindow restored("overlay");
    apply_state(restored, max);
    EXPECT_TRUE(restored.maximized);
    EXPECT_EQ(restored.size.width, 640);
}

TEST(WindowState, ACloseRequestSavesAndABrokenFileIsIgnored) {
    const auto dir = shell::fixtures::fresh_dir("wstate2");
    std::filesystem::create_directories(dir / "config");
    { std::ofstream(dir / "config" / kWindowStateFile) << "{\"overlay\": {\"width\": \"wide\"}, \"x\": 3"; }
    HeadlessApp app(dir);
    auto w = app.add_window("overlay");
    auto plugin = window_state_plugin();
    plugin->init(app);
    EXPECT_TRUE(w->calls.empty());

    w->size = {420, 600};
    plugin->on_window_event(*w, "close-requested", app);
    const auto states = parse_window_states(read_file(dir / "config" / kWindowStateFile));
    ASSERT_EQ(states.count("overlay"), 1u);
    EXPECT_EQ(states.at("overlay").width, 420);
    for (const auto& e : std::filesystem::directory_iterator(dir / "config"))  // no file left beside it
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(WindowState, TheSavedStateIsTheUsersAlone) {
    using test_support::mode_of;
    test_support::Umask umask(022);
    for (const bool older_install : {false, true}) {
        SCOPED_TRACE(older_install ? "an older install's open file" : "the first write");
        const auto dir = shell::fixtures::fresh_dir("wstate-mode");
        const auto file = dir / "config" / kWindowStateFile;
        if (older_install) {
            std::filesystem::create_directories(dir / "config");
            std::ofstream(file) << "{}";
            ASSERT_EQ(::chmod((dir / "config").c_str(), 0755), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
        HeadlessApp app(dir);
        auto w = app.add_window("overlay");
        auto plugin = window_state_plugin();
        plugin->init(app);
        plugin->on_window_event(*w, "close-requested", app);
        ASSERT_EQ(parse_window_states(read_file(file)).count("overlay"), 1u);
        EXPECT_EQ(mode_of(dir / "config"), 0700u);
        EXPECT_EQ(mode_of(file), 0600u);
    }
}
