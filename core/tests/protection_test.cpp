/*
 * Tests screen-capture protection of the overlay and main windows: start-up apply, the status
 * command, demo mode and show_overlay. ProtectionTest sets up a HeadlessApp and a desktop platform
 * whose capture protection is a FakeProtection. It drives commands through call_command and reads
 * state both from screen_protection_status and from "screen-protection" events. FakeProtection
 * records each switch as "label:on" or "label:off" and can fail either direction on demand.
 * Expected states are built as ProtectionStatus JSON with overlay, main, demo and unavailable
 * flags.
 */
#include "src/protection.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"

#include "support/headless.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using quorvel::protection::ProtectionStatus;

// Capture protection that succeeds, or fails with `fail_on` when switching on (and `fail_off` when switching off).
// With `can` false it stands for a desktop that cannot protect windows at all.
struct FakeProtection : platform::CaptureProtection {
    // nullopt means that direction succeeds; a value makes that direction fail with that text.
    std::optional<std::string> fail_on, fail_off;
    // can is what available() reports.
    bool can = true;
    std::vector<std::string> calls;  // "overlay:on", "main:off", ...

    bool available() const override { return can; }

    shell::Result<void> set_protected(shell::NativeWindow& w, bool on) override {
        // Each switch is recorded before any failure is returned, so a refused switch still
        // appears in calls.
        calls.push_back(w.label() + (on ? ":on" : ":off"));
        if (on && fail_on) return shell::err(*fail_on);
        if (!on && fail_off) return shell::err(*fail_off);
        return {};
    }
};

// Expected JSON is built with the same to_json the code uses, so key names and order come from one
// place.
std::string status_json(bool overlay, bool main, bool demo, bool unavailable = false) {
    return quorvel::protection::to_json(ProtectionStatus{overlay, main, demo, unavailable}).dump();
}

class ProtectionTest : public ::testing::Test {
protected:
    // Members are set up in declaration order before this body runs. The platform made by
    // desktop_platform then gets the shared fake, so commands and apply() act on the same backend.
    ProtectionTest() { platform.capture_protection = backend; }

    std::filesystem::path dir = test_support::fresh_dir("protection");
    // app is built from dir, so dir must stay declared before it.
    shell::HeadlessApp app{dir};
    std::shared_ptr<FakeProtection> backend = std::make_shared<FakeProtection>();
    quorvel::Platform platform = desktop_platform();

    CommandAnswer call(const std::string& cmd, shell::Json payload = shell::Json::object()) {
        return call_command(app, cmd, std::move(payload), platform);
    }
    std::string status() { return call("screen_protection_status").value.dump(); }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // Payloads are returned in emission order, which lets tests compare whole sequences.
        for (const auto& e : app.events_named("screen-protection")) out.push_back(e.payload.dump());
        return out;
    }
    // Runs `apply` and returns what it printed: {stdout, stderr}.
    std::pair<std::string, std::string> apply() {
        // Both streams are captured before apply, and reading them back ends each capture.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // apply is handed the backend directly, the same object the platform holds.
        quorvel::protection::apply(app, *backend);
        std::string out = testing::internal::GetCapturedStdout();
        return {out, testing::internal::GetCapturedStderr()};
    }
};

TEST_F(ProtectionTest, StartUpOutcomes) {
    struct Case {
        const char* name;
        bool window;
        std::optional<std::string> fail_on;
        std::string out, err, flags;
    };
    // Success prints to stdout, while a failed switch or a missing overlay prints to stderr. Every
    // outcome emits exactly one event, carrying the same flags that status then reports.
    const Case cases[] = {
        {"protected", true, std::nullopt, "overlay hidden from screen capture.\n", "", status_json(true, false, false)},
        {"protection fails", true, "no can do", "", "CONTENT-PROTECTION FAILED for overlay: no can do\n",
         status_json(false, false, false)},
        {"no window", false, std::nullopt, "", "CONTENT-PROTECTION: window overlay not found\n",
         status_json(false, false, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh app so windows and events do not carry over, while the directory
        // is reused.
        shell::HeadlessApp fresh{dir};
        auto fake = std::make_shared<FakeProtection>();
        fake->fail_on = c.fail_on;
        std::shared_ptr<shell::FakeWindow> w;
        if (c.window) {
            w = fresh.add_window("overlay");
            // The window starts hidden so the check below can show that apply leaves visibility
            // alone.
            w->visible = false;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        quorvel::protection::apply(fresh, *fake);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(quorvel::protection::to_json(quorvel::protection::status(fresh, *fake)).dump(), c.flags);
        auto ev = fresh.events_named("screen-protection");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].payload.dump(), c.flags);
        if (w) {
            EXPECT_TRUE(w->calls.empty()) << "apply neither shows nor hides";
        }
    }
}

TEST_F(ProtectionTest, StatusIsAllFalseBeforeApply) {
    EXPECT_EQ(status(), R"({"overlay":false,"main":false,"demo":false,"unavailable":false})");
}

TEST_F(ProtectionTest, WhereProtectionIsNotAvailableTheStatusSaysSoAndShowOverlayShows) {
    // can=false makes status report unavailable even before apply. fail_on makes apply's attempt
    // fail with the desktop's reason.
    backend->can = false;
    backend->fail_on = "the X11 display server cannot exclude windows from screen capture";
    EXPECT_EQ(status(), R"({"overlay":false,"main":false,"demo":false,"unavailable":true})");
    auto overlay = app.add_window("overlay");
    auto [out, err] = apply();
    (void)out;
    EXPECT_EQ(err,
              "CONTENT-PROTECTION FAILED for overlay: the X11 display server cannot exclude windows from screen "
              "capture\n");
    // The one start-up event carries unavailable=true alongside all-false window flags.
    EXPECT_EQ(events(), std::vector<std::string>{status_json(false, false, false, true)});
    app.clear_events();

    // Hidden (by the toggle shortcut or a panic stop), then shown again: the window comes back, unprotected.
    overlay->visible = false;
    backend->calls.clear();
    // With protection unavailable and demo off, show_overlay shows the window without trying to
    // switch protection.
    CommandAnswer a = call("show_overlay");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(overlay->visible);
    EXPECT_TRUE(backend->calls.empty()) << "nothing to switch on";
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(status(), status_json(false, false, false, true));

    // fail_with makes the window's show fail, and the error carries the "show overlay: " prefix.
    overlay->fail_with = "window is gone";
    EXPECT_EQ(call("show_overlay").error, "show overlay: window is gone");
    overlay->fail_with.reset();

    // Demo mode can still be set: demo becomes true while unavailable stays true.
    ASSERT_TRUE(call("set_demo_visibility", {{"visible", true}}).ok);
    EXPECT_EQ(status(), status_json(false, false, true, true));
}

TEST_F(ProtectionTest, DemoModeOnAndOff) {
    auto overlay = app.add_window("overlay");
    overlay->visible = false;
    // Events from apply are cleared so that only the commands' events are counted.
    apply();
    app.clear_events();

    CommandAnswer a = call("set_demo_visibility", {{"visible", true}});
    ASSERT_TRUE(a.ok) << a.error;
    // A successful set_demo_visibility answers null.
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(status(), status_json(false, false, true));
    EXPECT_EQ(events(), std::vector<std::string>{status_json(false, false, true)});

    // Demo on: show_overlay switches protection off, shows the window and emits nothing.
    backend->calls.clear();
    a = call("show_overlay");
    ASSERT_TRUE(a.ok) << a.error;
    // With demo on, show_overlay switches protection off first, and the overlay flag stays false.
    EXPECT_EQ(backend->calls, std::vector<std::string>{"overlay:off"});
    EXPECT_TRUE(overlay->visible);
    // The count is still the single event from set_demo_visibility, so show_overlay emitted none.
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(status(), status_json(false, false, true));

    // The same value twice emits twice.
    ASSERT_TRUE(call("set_demo_visibility", {{"visible", true}}).ok);
    EXPECT_EQ(events().size(), 2u);

    app.clear_events();
    ASSERT_TRUE(call("set_demo_visibility", {{"visible", false}}).ok);
    // Demo off protects the overlay again, so the overlay flag returns to true.
    EXPECT_EQ(status(), status_json(true, false, false));
    EXPECT_EQ(events(), std::vector<std::string>{status_json(true, false, false)});

    // Demo off: show_overlay re-applies protection and emits nothing on success.
    backend->calls.clear();
    ASSERT_TRUE(call("show_overlay").ok);
    EXPECT_EQ(backend->calls, std::vector<std::string>{"overlay:on"});
    // The one event is from set_demo_visibility(false); a successful show_overlay adds none.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(ProtectionTest, DemoModeTouchesMainWhenItExists) {
    app.add_window("overlay");
    app.add_window("main");
    apply();
    ASSERT_TRUE(call("set_demo_visibility", {{"visible", false}}).ok);
    // With a main window present, demo off protects both windows and demo on clears both flags.
    EXPECT_EQ(status(), status_json(true, true, false));
    ASSERT_TRUE(call("set_demo_visibility", {{"visible", true}}).ok);
    EXPECT_EQ(status(), status_json(false, false, true));
}

TEST_F(ProtectionTest, FailingProtection) {
    auto overlay = app.add_window("overlay");
    overlay->visible = false;
    backend->fail_on = "the X11 display server cannot exclude windows from screen capture";
    apply();
    app.clear_events();

    // show_overlay leaves the hidden window hidden, reports overlay false through one event, replies the long text.
    CommandAnswer a = call("show_overlay");
    // The switch-on fails, so show_overlay fails with the long explanatory text that includes the
    // backend's reason.
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error,
              "Screen-capture protection could not be enabled (the X11 display server cannot exclude windows from "
              "screen capture). The overlay stays hidden so it can't leak into a screen-share. Restart Quorvel; if "
              "this persists, update macOS.");
    EXPECT_FALSE(overlay->visible);
    // No "show" call reached the window, so it was never shown, even briefly.
    EXPECT_EQ(std::count(overlay->calls.begin(), overlay->calls.end(), "show"), 0);
    // The failure is reported through exactly one event, with overlay false.
    EXPECT_EQ(events(), std::vector<std::string>{status_json(false, false, false)});

    // Demo on works: switching off succeeds.
    app.clear_events();
    ASSERT_TRUE(call("set_demo_visibility", {{"visible", true}}).ok);
    EXPECT_EQ(status(), status_json(false, false, true));
    // In demo mode protection is switched off, which succeeds, so the window is shown.
    ASSERT_TRUE(call("show_overlay").ok);
    EXPECT_TRUE(overlay->visible);

    // Demo off fails at the overlay: demo is already off, no event.
    app.clear_events();
    // The demo flag is already false when the overlay switch-on fails. The answer carries the
    // "set_content_protected(overlay): " prefix, and no event is sent.
    a = call("set_demo_visibility", {{"visible", false}});
    EXPECT_EQ(a.error,
              "set_content_protected(overlay): the X11 display server cannot exclude windows from screen capture");
    EXPECT_EQ(status(), status_json(false, false, false));
    EXPECT_TRUE(events().empty());
}

TEST_F(ProtectionTest, DemoSwitchFailureStopsBeforeTheNextWindow) {
    app.add_window("overlay");
    app.add_window("main");
    apply();
    backend->fail_off = "refused";
    backend->calls.clear();
    app.clear_events();
    // The overlay is switched first, and its failure stops the command before main is touched.
    CommandAnswer a = call("set_demo_visibility", {{"visible", true}});
    EXPECT_EQ(a.error, "set_content_protected(overlay): refused");
    EXPECT_EQ(backend->calls, std::vector<std::string>{"overlay:off"});
    // The failed switch leaves the overlay flag true, yet demo is already recorded as on.
    EXPECT_EQ(status(), status_json(true, false, true));
    EXPECT_TRUE(events().empty());

    // Demo on with a failing switch-off: show_overlay ignores it and shows the window.
    a = call("show_overlay");
    // In demo mode show_overlay goes ahead even though switching protection off fails.
    EXPECT_TRUE(a.ok) << a.error;
}

TEST_F(ProtectionTest, MissingOverlayAndFailingShow) {
    // apply with no windows at all still runs and reports all flags false.
    apply();
    app.clear_events();
    EXPECT_EQ(status(), status_json(false, false, false));
    CommandAnswer a = call("show_overlay");
    EXPECT_EQ(a.error, "overlay window not found");
    // With no windows present, set_demo_visibility skips them and still sets demo and emits one
    // event.
    ASSERT_TRUE(call("set_demo_visibility", {{"visible", true}}).ok) << "absent windows are skipped";
    EXPECT_EQ(status(), status_json(false, false, true));
    EXPECT_EQ(events().size(), 1u);

    auto overlay = app.add_window("overlay");
    // A window added later is found, and its failing show surfaces with the "show overlay: "
    // prefix.
    overlay->fail_with = "window is gone";
    a = call("show_overlay");
    EXPECT_EQ(a.error, "show overlay: window is gone");
}

TEST_F(ProtectionTest, SetDemoVisibilityReadsABoolean) {
    app.add_window("overlay");
    apply();
    struct Case {
        shell::Json payload;
        std::string error;
    };
    // A missing key and a non-boolean value each give the exact reader text, prefixed by the
    // argument and command names.
    const Case cases[] = {
        {shell::Json::object(),
         "invalid args `visible` for command `set_demo_visibility`: command set_demo_visibility missing required key "
         "visible"},
        {{{"visible", "yes"}},
         "invalid args `visible` for command `set_demo_visibility`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const Case& c : cases) {
        CommandAnswer a = call("set_demo_visibility", c.payload);
        EXPECT_EQ(a.error, c.error);
    }
    // overlay true is what apply left; neither rejected call touched the flags.
    EXPECT_EQ(status(), status_json(true, false, false)) << "flags unchanged";
}

}  // namespace
