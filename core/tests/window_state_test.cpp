/*
 * Tests the plugin that remembers each window's size, position, decoration and maximised flag in a
 * JSON file under the config directory and applies them at the next start. HeadlessApp over a
 * fresh directory plays the app, FakeWindow records every call made on it, and FakeDisplays
 * supplies the monitor list or a failure to list. The plugin's init reads the file and applies
 * each record to the window of the same name; window events and on_exit capture and write it.
 * capture_state and apply_state are also tested alone, the latter with monitor lists that decide
 * whether a saved position is used.
 */
#include "support/fake_displays.hpp"
#include "support/files.hpp"
#include "support/plugin_harness.hpp"

#include "shell/window_state.hpp"

#include <fstream>
#include <sstream>

using namespace shell;
using test_support::FakeDisplays;
using test_support::read_file;

namespace {
// A main monitor of 1000 x 800 at 0,0 and one of 800 x 600 at 1200,0, with a gap between them.
std::shared_ptr<FakeDisplays> two_monitors() { return std::make_shared<FakeDisplays>(); }
}  // namespace

TEST(WindowState, ASavedWindowComesBackWithItsGeometryAndFlagsButNotItsVisibility) {
    const auto dir = test_support::fresh_dir("wstate");
    {
        HeadlessApp app(dir);
        auto w = app.add_window("overlay");
        auto plugin = window_state_plugin(two_monitors());
        plugin->init(app);  // no file yet: nothing applied
        EXPECT_TRUE(w->calls.empty());
        w->size = {500, 700};
        w->position = {120, 80};
        w->decorated = false;
        // The moved event records 500 x 700 at 120,80, undecorated; the second app below expects
        // exactly these values, so the hidden state that follows must not overwrite them when
        // on_exit writes.
        plugin->on_window_event(*w, "moved", app);
        // Hidden, the window reports no useful place any more; what was seen last is kept.
        w->visible = false;
        w->position = {0, 0};
        plugin->on_exit(app);
    }
    // on_exit has written the file under config, and no key in it mentions visibility, so whether
    // a window was shown is never saved.
    const auto file = dir / "config" / kWindowStateFile;
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(file).find("visible"), std::string::npos);

    // A second app over the same directory plays the next start; its init applies the saved record
    // to the window named overlay and leaves main alone.
    HeadlessApp app(dir);
    auto w = app.add_window("overlay");
    auto other = app.add_window("main");
    window_state_plugin(two_monitors())->init(app);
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
    // Given the last normal state, a maximised capture keeps that state's width of 640 and x of 10
    // rather than the 1600 x 1000 the window now reports, so there is a size to return to when
    // unmaximised.
    const WindowState max = capture_state(w, &normal);
    EXPECT_TRUE(max.maximized);
    EXPECT_EQ(max.width, 640);
    EXPECT_EQ(max.x, 10);

    FakeWindow restored("overlay");
    const auto monitors = two_monitors()->list;
    apply_state(restored, max, monitors);
    EXPECT_TRUE(restored.maximized);
    EXPECT_EQ(restored.size.width, 640);
}

TEST(WindowState, ACloseRequestSavesAndABrokenFileIsIgnored) {
    const auto dir = test_support::fresh_dir("wstate2");
    std::filesystem::create_directories(dir / "config");
    { std::ofstream(dir / "config" / kWindowStateFile) << "{\"overlay\": {\"width\": \"wide\"}, \"x\": 3"; }
    HeadlessApp app(dir);
    auto w = app.add_window("overlay");
    auto plugin = window_state_plugin(two_monitors());
    plugin->init(app);
    EXPECT_TRUE(w->calls.empty());

    w->size = {420, 600};
    // A close request writes the file at once, with no on_exit.
    plugin->on_window_event(*w, "close-requested", app);
    const auto states = parse_window_states(read_file(dir / "config" / kWindowStateFile));
    ASSERT_EQ(states.count("overlay"), 1u);
    EXPECT_EQ(states.at("overlay").width, 420);
    // After the write no entry whose name holds .tmp may remain in config.
    for (const auto& e : std::filesystem::directory_iterator(dir / "config"))  // no file left beside it
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(WindowState, APositionIsRestoredOnlyWhereAMonitorShowsTheWindowsTopEdge) {
    const std::vector<platform::DisplayInfo> both = two_monitors()->list;
    const std::vector<platform::DisplayInfo> main_only{both[0]};
    struct Case {
        const char* what;
        int x, y;
        double width, scale;
        const std::vector<platform::DisplayInfo>& monitors;
        bool restored;
    };
    // In the gap case the window spans 1010 to 1160, between the main monitor's right edge at 1000
    // and the second's left at 1200; at x 1000 a width of 500 reaches 1500 and crosses onto the
    // second. The sliver at -440 leaves 60 of 500 on the main monitor and is refused, yet the same
    // values at scale 2 are restored, so the scale enters the check.
    const Case cases[] = {
        {"on the main monitor", 120, 80, 500, 1, both, true},
        {"on the second monitor", 1300, 100, 500, 1, both, true},
        {"far off every screen", -30000, -30000, 500, 1, both, false},
        {"on a monitor that was unplugged", 1300, 100, 500, 1, main_only, false},
        {"in the gap between the monitors", 1010, 100, 150, 1, both, false},
        {"across the gap, its top edge on the second", 1000, 100, 500, 1, both, true},
        {"top edge above the monitor", 100, -10, 500, 1, both, false},
        {"top edge at the monitor's bottom", 100, 780, 500, 1, both, false},
        {"a sliver left of the main monitor", -440, 100, 500, 1, both, false},
        {"the same place drawn at twice the scale", -440, 100, 500, 2, both, true},
        {"no monitor listed", 120, 80, 500, 1, {}, false},
    };
    for (const auto& c : cases) {
        FakeWindow w("overlay");
        w.scale = c.scale;
        w.position = {7, 9};  // where the window manager put it
        WindowState s;
        s.width = c.width;
        s.height = 700;
        s.x = c.x;
        s.y = c.y;
        apply_state(w, s, c.monitors);
        // The size comes back wherever the window was.
        EXPECT_EQ(w.size.width, c.width) << c.what;
        EXPECT_EQ(w.size.height, 700) << c.what;
        if (c.restored) {
            EXPECT_EQ(w.position.x, c.x) << c.what;
            EXPECT_EQ(w.position.y, c.y) << c.what;
        } else {
            // Not restored means no set_position call at all, not a move to some fallback place.
            EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "set_position"), 0) << c.what;
        }
    }
}

TEST(WindowState, AWindowSavedOffScreenOrWithMonitorsUnknownIsPlacedByTheWindowManager) {
    const auto dir = test_support::fresh_dir("wstate3");
    std::filesystem::create_directories(dir / "config");
    struct Case {
        const char* what;
        int x;
        bool listed;
    };
    // Off every screen with the monitors known; on the main monitor but with monitors that cannot be listed.
    for (const Case c : {Case{"off screen", -30000, true}, Case{"monitors unknown", 40, false}}) {
        // The same file is rewritten for each case; {0} puts the case's x into both x and y, so
        // the off-screen case saves -30000,-30000.
        std::ofstream(dir / "config" / kWindowStateFile)
            << fmt::format(R"({{"overlay": {{"width": 520, "height": 710, "x": {0}, "y": {0}}}}})", c.x);
        HeadlessApp app(dir);
        auto w = app.add_window("overlay");
        auto displays = two_monitors();
        // With listing failing, even 40,40 on the main monitor is left to the window manager,
        // while the size is still applied.
        displays->fail = !c.listed;
        window_state_plugin(displays)->init(app);
        EXPECT_EQ(w->size.width, 520) << c.what;
        EXPECT_EQ(w->size.height, 710) << c.what;
        EXPECT_EQ(std::count(w->calls.begin(), w->calls.end(), "set_position"), 0) << c.what;
    }
}

TEST(WindowState, TheSavedStateIsTheUsersAlone) {
    using test_support::mode_of;
    // Under a umask of 022 new files would be 0644 and directories 0755, so the 0600 and 0700
    // expected below can only come from the plugin.
    test_support::Umask umask(022);
    for (const bool older_install : {false, true}) {
        SCOPED_TRACE(older_install ? "an older install's open file" : "the first write");
        const auto dir = test_support::fresh_dir("wstate-mode");
        const auto file = dir / "config" / kWindowStateFile;
        // The older install's directory and file are widened to 0755 and 0644 first, so the save
        // must narrow existing ones too, not only those it creates.
        if (older_install) {
            std::filesystem::create_directories(dir / "config");
            std::ofstream(file) << "{}";
            ASSERT_EQ(::chmod((dir / "config").c_str(), 0755), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
        HeadlessApp app(dir);
        auto w = app.add_window("overlay");
        auto plugin = window_state_plugin(two_monitors());
        plugin->init(app);
        plugin->on_window_event(*w, "close-requested", app);
        ASSERT_EQ(parse_window_states(read_file(file)).count("overlay"), 1u);
        EXPECT_EQ(mode_of(dir / "config"), 0700u);
        EXPECT_EQ(mode_of(file), 0600u);
    }
}
