#include "src/permissions.hpp"

#include "support/fake_audio_host.hpp"
#include "support/pulse_env.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    fake_audio::Host host;  // no input device: no pause
    quorvel::permissions::request_permissions(access, host);
    quorvel::permissions::request_permissions(access, host);
    EXPECT_EQ(access.requests, 2);
    access.granted = true;
    quorvel::permissions::request_permissions(access, host);
    EXPECT_EQ(access.requests, 2);
    EXPECT_TRUE(platform::default_screen_capture_access()->preflight());
}

TEST(ProbeMicrophone, HoldsAWorkingDeviceFor400msAndEndsEarlyOnEveryFailure) {
    struct Case {
        const char* what;
        std::function<void(fake_audio::Host&, fake_audio::Device&)> arrange;
        bool pauses;
        int builds;
    };
    const Case cases[] = {
        {"working device", [](auto&, auto&) {}, true, 1},
        {"stream does not start", [](auto&, fake_audio::Device& d) { d.play_error = "Access denied"; }, true, 1},
        {"no input device", [](fake_audio::Host& h, auto&) { h.default_device = nullptr; }, false, 0},
        {"configuration unreadable", [](auto&, fake_audio::Device& d) { d.config = shell::err("gone"); }, false, 0},
        {"unsupported format",
         [](auto&, fake_audio::Device& d) {
             d.config = platform::StreamConfig{2, 48000, platform::SampleFormat::I32};
         },
         false, 0},
        {"build fails", [](auto&, fake_audio::Device& d) { d.build_error = "busy"; }, false, 1},
    };
    for (const auto& c : cases) {
        fake_audio::Host host;
        auto dev = fake_audio::device("Mic", {1, 44100, platform::SampleFormat::I16});
        host.default_device = dev;
        c.arrange(host, *dev);
        const auto t0 = Clock::now();
        quorvel::permissions::probe_microphone(host);
        const auto took = Clock::now() - t0;
        if (c.pauses) EXPECT_GE(took, 400ms) << c.what;
        else EXPECT_LT(took, 300ms) << c.what;  // well below the pause, with room for a loaded machine
        EXPECT_EQ(dev->built.load(), c.builds) << c.what;
        EXPECT_EQ(dev->open.load(), 0) << c.what << ": the stream is released";
    }
}

TEST(ProbeMicrophone, OnTheRealDefaultSource) {
    SKIP_WITHOUT_PULSE();
    const auto t0 = Clock::now();
    quorvel::permissions::request_permissions(*platform::default_screen_capture_access(), *platform::default_host());
    EXPECT_GE(Clock::now() - t0, 400ms);
}

}  // namespace
