/*
 * Tests the start-up permission requests: asking for screen capture only while it is not granted,
 * and briefly opening the microphone. Fakes stand in for the screen-capture access and the audio
 * capture host. Elapsed steady_clock time tells a 400 ms hold apart from an early return. A last
 * test runs against the real default source and is skipped without a sound server.
 */
#include "src/permissions.hpp"

#include "support/fake_audio_host.hpp"
#include "support/pulse_env.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// preflight reports `granted`, while request only counts and always denies, so every request stays
// visible in `requests`.
struct FakeAccess : platform::ScreenCaptureAccess {
    bool granted = false;
    int requests = 0;
    bool preflight() override { return granted; }
    bool request() override {
        ++requests;
        return false;
    }
};

TEST(RequestPermissions, AsksForScreenCaptureOnlyWhileNotGranted) {
    FakeAccess access;
    fake_audio::Capture host;  // no input device: no pause
    // With no default input device, the microphone probe returns at once and does not slow the
    // test.
    host.default_device.reset();
    quorvel::permissions::request_permissions(access, host);
    quorvel::permissions::request_permissions(access, host);
    // Each call asks again while access is still not granted; a denial is not remembered between
    // calls.
    EXPECT_EQ(access.requests, 2);
    access.granted = true;
    quorvel::permissions::request_permissions(access, host);
    EXPECT_EQ(access.requests, 2);
    // On the test machine the default access is expected to report that screen capture is already
    // granted.
    EXPECT_TRUE(platform::default_screen_capture_access()->preflight());
}

TEST(ProbeMicrophone, HoldsAWorkingDeviceFor400msAndEndsEarlyOnEveryFailure) {
    struct Case {
        const char* what;
        std::function<void(fake_audio::Capture&)> arrange;
        bool pauses;
        int opens;
    };
    // opens counts stream opens. A missing device or an unreadable format ends before opening, a
    // failing open ends right after it, and a stream that fails to start still holds for the
    // pause.
    const Case cases[] = {
        {"working device", [](auto&) {}, true, 1},
        {"stream does not start", [](fake_audio::Capture& c) { c.start_error = "Access denied"; }, true, 1},
        {"no input device", [](fake_audio::Capture& c) { c.default_device.reset(); }, false, 0},
        {"format unreadable", [](fake_audio::Capture& c) { c.format_ = shell::err("gone"); }, false, 0},
        {"open fails", [](fake_audio::Capture& c) { c.open_error = "busy"; }, false, 1},
    };
    for (const auto& c : cases) {
        fake_audio::Capture capture;
        // The format is set before arrange so the "format unreadable" case can overwrite it.
        capture.format_ = platform::CaptureFormat{1, 44100};
        c.arrange(capture);
        const auto t0 = Clock::now();
        quorvel::permissions::probe_microphone(capture);
        const auto took = Clock::now() - t0;
        if (c.pauses) EXPECT_GE(took, 400ms) << c.what;
        else EXPECT_LT(took, 300ms) << c.what;  // well below the pause, with room for a loaded machine
        EXPECT_EQ(capture.opened.load(), c.opens) << c.what;
        // live must return to 0 on every path, including a start failure, so the stream is always
        // released.
        EXPECT_EQ(capture.live.load(), 0) << c.what << ": the stream is released";
    }
}

TEST(ProbeMicrophone, OnTheRealDefaultSource) {
    SKIP_WITHOUT_PULSE();
    const auto t0 = Clock::now();
    quorvel::permissions::request_permissions(*platform::default_screen_capture_access(),
                                              *platform::default_audio_capture());
    // The real default source is expected to take the full 400 ms hold.
    EXPECT_GE(Clock::now() - t0, 400ms);
}

}  // namespace
