/*
 * Tests the system-audio path from a capture through the sink to levels, page events and resampled
 * blocks. The first test feeds interleaved stereo straight into `make_sink` and reads back its
 * level windows, its leftover buffer and the channel it forwards to. The controller tests spawn a
 * `SystemAudioController` on a fake capture that the test also holds. They issue start and stop,
 * then read the calls the fake recorded and the events the app emitted, waiting for both because
 * the controller works on its own thread. The last test runs the same path on the real sound
 * server and is guarded by SKIP_WITHOUT_PULSE.
 */
#include "src/system_audio.hpp"
#include "src/audio.hpp"

#include "support/fake_audio_host.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/pulse_env.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using quorvel::PcmBlock;
namespace sa = quorvel::system_audio;

std::filesystem::path system_audio_test_dir() { return test_support::fresh_dir("system-audio"); }

// What the computer plays comes as 48 kHz stereo and is metered and resampled as mono, frame by frame.
TEST(SystemAudioSink, DownmixesThenLevelsEvery2400FramesThenForwards) {
    shell::HeadlessApp app{system_audio_test_dir()};
    auto [tx, rx] = shell::unbounded_channel<PcmBlock>();
    // The sink is given 2 channels at 48000 Hz, so each frame is two interleaved floats and a 50
    // ms level window is 2400 frames.
    auto sink = quorvel::capture::make_sink(app, sa::kSystemAudio, {2, 48000}, tx);
    std::vector<float> windows;
    sink.on_window = [&](float rms) { windows.push_back(rms); };
    // Left and right apart: the mono of each frame is their mean, and the level is that of the mean.
    const auto deliver = [&](std::size_t frames, float left, float right) {
        std::vector<float> stereo;
        for (std::size_t i = 0; i < frames; ++i) stereo.insert(stereo.end(), {left, right});
        sink.process(stereo);
    };
    // 2399 frames is one short of a window, so no level comes yet. The mean of each frame is (0.75
    // + 0.25) / 2 = 0.5.
    deliver(2399, 0.75f, 0.25f);
    EXPECT_TRUE(windows.empty());
    // 2601 more frames make 5000 in all. That is two windows of 2400, each with a constant mean of
    // 0.5 and so an RMS of 0.5, plus 200 frames left over, which level_buffer holds.
    deliver(2601, 1.0f, 0.0f);
    EXPECT_EQ(windows, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(sink.level_buffer.size(), 200u);
    std::size_t forwarded = 0;
    PcmBlock b;
    while (rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) forwarded += b.size();
    EXPECT_EQ(forwarded, 1366u);  // four chunks of 1024 at 48 kHz: every third instant below 4096

    // Frame by frame, not across frames; without a resampler the levels go on and nothing is forwarded.
    sink.resampler.reset();
    // Each call is two frames, (1, 0) and (0, -1), with means 0.5 and -0.5, so the RMS is 0.5.
    // Averaging all four samples together would give 0. The 1200 calls add 2400 frames; with the
    // 200 left over that makes 2600, exactly one more window and again 200 frames left.
    for (int i = 0; i < 1200; ++i) sink.process(std::vector<float>{1.0f, 0.0f, 0.0f, -1.0f});
    EXPECT_EQ(windows, (std::vector<float>{0.5f, 0.5f, 0.5f}));
    // The channel was drained above, so any block found here would have been sent after the reset.
    EXPECT_EQ(rx.size(), 0u);
}

// Gives each test one controller spawned on a fake capture that the test keeps a handle to.
// GoogleTest builds a new fixture for each test.
struct SystemThread : ::testing::Test {
    shell::HeadlessApp app{system_audio_test_dir()};
    // The comma expression runs want_levels during member initialization. Members are initialized
    // in declaration order, so this call happens after app exists and before ctrl is spawned
    // below.
    bool levels_wanted = (pulse_env::want_levels(app), true);
    std::shared_ptr<fake_audio::Capture> capture = std::make_shared<fake_audio::Capture>();
    sa::SystemAudioController ctrl = sa::SystemAudioController::spawn(app, capture);

    // Flattens the app's events into "name payload" strings, in the order app.events() gives them,
    // so a whole sequence can be compared in one assertion.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& e : app.events()) out.push_back(e.name + " " + e.payload.dump());
        return out;
    }
};

TEST_F(SystemThread, FailedStartsGiveOnThenErrorThenOff) {
    struct Case {
        const char* what;
        std::function<void(fake_audio::Capture&)> arrange;
        std::string message;
    };
    // Each case breaks the capture at a different step: querying the format, opening the stream,
    // or starting it. The last two cases produce the same message.
    const Case cases[] = {
        {"the server cannot be reached", [](fake_audio::Capture& c) { c.format_ = shell::err("Connection refused"); },
         "Couldn't query shareable content (Screen Recording permission required): Connection refused"},
        {"the stream cannot be made", [](fake_audio::Capture& c) { c.open_error = "No such entity"; },
         "system audio (screen recording stream) did not start: No such entity"},
        {"capture does not start", [](fake_audio::Capture& c) { c.start_error = "No such entity"; },
         "system audio (screen recording stream) did not start: No such entity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.clear_events();
        // Each case gets a fresh capture and controller, so one case's failure cannot carry into
        // the next.
        auto fresh = std::make_shared<fake_audio::Capture>();
        c.arrange(*fresh);
        auto t = sa::SystemAudioController::spawn(app, fresh);
        // start_system_audio reports success even when the capture fails, because the failure
        // reaches the page only as events. The test therefore waits for the second recording-state
        // event.
        ASSERT_TRUE(sa::start_system_audio(t, app).ok());
        ASSERT_TRUE(app.wait_for_events("recording-state", 2, test_support::kPatience));
        EXPECT_EQ(events(), (std::vector<std::string>{R"(recording-state {"source":"system","state":"on"})",
                                                      "audio-error {\"message\":" + shell::OJson(c.message).dump() +
                                                          ",\"source\":\"system\"}",
                                                      R"(recording-state {"source":"system","state":"off"})"}));
        // live counts the captures currently open. 0 means the failed start left nothing running.
        EXPECT_EQ(fresh->live.load(), 0);
    }
}

TEST_F(SystemThread, RestartStopsTheRunningStreamFirstAndStopWhileIdleOnlySaysOff) {
    // Stopping while idle only emits the off state. It never reaches the capture, as the recorded
    // calls below begin with the first start.
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
    EXPECT_EQ(events(), (std::vector<std::string>{R"(recording-state {"source":"system","state":"off"})"}));

    // Calls reach the fake only after the controller's thread handles the command, so this polls
    // the fake's record until at least n calls are there.
    auto wait_for_calls = [&](std::size_t n) {
        EXPECT_TRUE(test_support::wait_until([&] { return capture->recorded().size() >= n; }))
            << "fewer than " << n << " calls reached the capture";
    };
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    wait_for_calls(1);
    ASSERT_EQ(capture->recorded(), (std::vector<std::string>{"start 1"}));
    {
        std::lock_guard lock(capture->mu);
        EXPECT_EQ(capture->target.follow, platform::CaptureTarget::Follow::DefaultMonitor);
    }
    // The second start stops the first stream before its own starts: never two captures at once.
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    wait_for_calls(3);
    EXPECT_EQ(capture->recorded(), (std::vector<std::string>{"start 1", "close 1", "start 2"}));
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
    wait_for_calls(4);
    EXPECT_EQ(capture->recorded(), (std::vector<std::string>{"start 1", "close 1", "start 2", "close 2"}));
    EXPECT_EQ(capture->live.load(), 0);
    EXPECT_TRUE(app.events_named("audio-error").empty());

    auto [tx, rx] = shell::unbounded_channel<sa::SystemAudioCommand>();
    { auto gone = std::move(rx); }
    // This controller is built directly on the dead sender, with no thread behind it.
    const sa::SystemAudioController dead{tx};
    app.clear_events();
    EXPECT_EQ(sa::start_system_audio(dead, app).error(),
              "system audio thread disconnected: sending on a closed channel");
    EXPECT_EQ(sa::stop_system_audio(dead, app).error(),
              "system audio thread disconnected: sending on a closed channel");
    // A failed send emits no event; the error comes back only as the result.
    EXPECT_TRUE(app.events().empty());
}

TEST_F(SystemThread, WithoutARegisteredMixerLevelsButNoForwarding) {
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    // Waits until the capture is open, so that the mixer is registered only after the capture has
    // started.
    ASSERT_TRUE(test_support::wait_until([&] { return capture->live.load() != 0; })) << "no capture started";
    ASSERT_EQ(capture->live.load(), 1);

    // A mixer registered once the capture runs is not the capture's: what it hears is measured, never sent.
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController{mic_tx, sys_tx});
    app.clear_events();
    // Five deliveries of 4800 frames make 24000 frames, which is ten 50 ms windows of a constant
    // 0.5, so every level must be 0.5.
    const std::vector<float> stereo(2 * 4800, 0.5f);  // 100 ms at 48 kHz
    for (int i = 0; i < 5; ++i) capture->deliver(stereo);
    ASSERT_TRUE(app.wait_for_events("audio-level", 1, test_support::kPatience));
    // Several levels may have arrived by now. Each one must carry the same single system entry.
    for (const auto& l : app.events_named("audio-level"))
        EXPECT_EQ(l.payload.dump(), R"({"levels":[{"rms":0.5,"source":"system","sample_rate":48000}]})");
    // Both mixer channels are kept alive, so an empty channel here means nothing was sent, not
    // that sending failed.
    EXPECT_EQ(sys_rx.size(), 0u);
    EXPECT_EQ(mic_rx.size(), 0u);
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
}

// A resampler that cannot be made (here: a stream that says it runs at 0 Hz) leaves a capture that meters but sends
// nothing to the transcript: either source says so to the page, and neither turns itself off.
TEST(CaptureSources, BothReportAResamplerThatCannotBeMadeAndCaptureOn) {
    shell::HeadlessApp app{system_audio_test_dir()};
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController{mic_tx, sys_tx});
    auto capture = std::make_shared<fake_audio::Capture>();
    // {2, 0} means two channels at 0 Hz, a rate the resampler refuses.
    capture->format_ = platform::CaptureFormat{2, 0};
    // The mic and system controllers share one fake capture, so started reaches 2 once both have
    // opened it.
    auto mic = quorvel::audio::AudioController::spawn(app, capture);
    auto sys = sa::SystemAudioController::spawn(app, capture);
    ASSERT_TRUE(quorvel::audio::start_mic(mic, app, std::nullopt).ok());
    ASSERT_TRUE(app.wait_for_events("audio-error", 1, test_support::kPatience));
    ASSERT_TRUE(sa::start_system_audio(sys, app).ok());
    ASSERT_TRUE(app.wait_for_events("audio-error", 2, test_support::kPatience));
    // Waits until both controllers have started the shared capture before live is checked.
    ASSERT_TRUE(test_support::wait_until([&] { return capture->started.load() == 2; }));
    std::vector<std::string> messages;
    for (const auto& e : app.events_named("audio-error")) messages.push_back(e.payload["message"]);
    // The mic's message has no prefix and the system's starts with system_audio. Their order
    // follows the order of the starts.
    EXPECT_EQ(messages, (std::vector<std::string>{"resampler init failed: input sample rate must be greater than 0",
                                                  "system_audio resampler init failed: input sample rate must be "
                                                  "greater than 0"}));
    EXPECT_EQ(capture->live.load(), 2) << "both captures go on";
    for (const auto& e : app.events_named("recording-state")) EXPECT_EQ(e.payload["state"], "on");
    ASSERT_TRUE(sa::stop_system_audio(sys, app).ok());
    ASSERT_TRUE(quorvel::audio::stop_mic(mic, app).ok());
}

// --- On the real sound server -----------------------------------------------------------------------------------

TEST(PulseSystemAudio, AToneIntoTheDefaultSinkGivesSystemLevelsAndBlocks) {
    SKIP_WITHOUT_PULSE();
    shell::HeadlessApp app{system_audio_test_dir()};
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController{mic_tx, sys_tx});
    pulse_env::want_levels(app);
    pulse_env::Capture<sa::SystemAudioController, platform::AudioCapture> ctrl(app, platform::default_audio_capture());
    const double amplitude = 0.4;
    const auto tone = pulse_env::tone(1000, amplitude, 2.0);
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    // However slow the player is to start: from the first level of the tone, 10 more windows of it.
    const pulse_env::Player player(tone, "speakers");
    std::size_t heard = 0;
    // heard keeps the count that levels_until_heard gave at the first poll where it was nonzero.
    // The next wait asks for ten levels beyond that count.
    ASSERT_TRUE(test_support::wait_until([&] { return (heard = pulse_env::levels_until_heard(app, "system")) > 0; }))
        << "the tone should reach the capture";
    ASSERT_TRUE(test_support::wait_until([&] { return pulse_env::levels_of(app, "system").size() >= heard + 10; }));
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
    EXPECT_TRUE(app.events_named("audio-error").empty());

    float loudest = 0;
    const auto levels = pulse_env::levels_of(app, "system");
    for (auto& l : levels) {
        EXPECT_EQ(l["sample_rate"], 48000);
        loudest = std::max(loudest, l["rms"].get<float>());
    }
    // A sine's RMS is its amplitude divided by √2: 0.4 / 1.414 ≈ 0.283, with 0.04 allowed either
    // way.
    EXPECT_NEAR(loudest, amplitude / std::sqrt(2.0), 0.04);
    std::size_t samples = 0;
    PcmBlock b;
    while (sys_rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) samples += b.size();
    // Each level stands for at least one 50 ms window, all of them resampled into the blocks.
    const double seconds = double(levels.size()) * 0.05;
    // The expected sample count is seconds × 16000, with a 10% margin, less one 1024-sample chunk.
    // For example, 20 levels are 1 s, so at least 0.9 × 16000 − 1024 = 13376 samples must arrive.
    EXPECT_GE(double(samples), 0.9 * seconds * 16000 - 1024);
}

}  // namespace
