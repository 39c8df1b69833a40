#include "src/system_audio.hpp"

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
using platform::AudioBuffer;
using quorvel::PcmBlock;
namespace sa = quorvel::system_audio;

std::filesystem::path system_audio_test_dir() { return test_support::fresh_dir("system-audio"); }

AudioBuffer buffer(const std::vector<float>& v, std::uint32_t channels) {
    return AudioBuffer{channels, static_cast<std::uint32_t>(v.size() * 4), v.data()};
}

TEST(SystemAudioMono, AveragesBothLayouts) {
    const std::vector<float> a(480, 0.5f), b(480, 0.25f), half(240, 0.25f), interleaved(962, 0.125f), seven(7, 0.5f);
    struct Case {
        const char* what;
        std::vector<AudioBuffer> buffers;
        std::size_t size;
        float first, last;
    };
    const Case cases[] = {
        {"no buffers", {}, 0, 0, 0},
        {"two one-channel buffers", {buffer(a, 1), buffer(b, 1)}, 480, 0.375f, 0.375f},
        {"second buffer shorter", {buffer(a, 1), buffer(half, 1)}, 480, 0.375f, 0.25f},
        {"one buffer declaring one channel", {buffer(b, 1)}, 480, 0.25f, 0.25f},
        {"interleaved stereo, 962 floats", {buffer(interleaved, 2)}, 481, 0.125f, 0.125f},
        {"interleaved, partial frame dropped", {buffer(seven, 3)}, 2, 0.5f, 0.5f},
        {"no data", {AudioBuffer{2, 0, nullptr}}, 0, 0, 0},
    };
    std::vector<float> mono(1000, 9.0f);  // room kept from an earlier delivery
    for (const auto& c : cases) {
        sa::to_mono(c.buffers, mono);
        ASSERT_EQ(mono.size(), c.size) << c.what;
        if (c.size == 0) continue;
        EXPECT_EQ(mono.front(), c.first) << c.what;
        EXPECT_EQ(mono.back(), c.last) << c.what;
    }
    // Frame by frame, not across frames.
    const std::vector<float> lr{1.0f, 0.0f, 0.0f, -1.0f};
    sa::to_mono({buffer(lr, 2)}, mono);
    EXPECT_EQ(mono, (std::vector<float>{0.5f, -0.5f}));
}

TEST(SystemAudioHandler, LevelsEvery2400SamplesThenForwarding) {
    shell::HeadlessApp app{system_audio_test_dir()};
    auto [tx, rx] = shell::unbounded_channel<PcmBlock>();
    sa::SystemAudioHandler h;
    h.sink = quorvel::capture::make_sink(app, "system", 48000, 1, tx, [](const std::string& e) { FAIL() << e; });
    const auto deliver = [&](std::size_t n, float v) {
        const std::vector<float> mono(n, v);
        const std::vector<AudioBuffer> list{buffer(mono, 1)};
        h.did_output_sample_buffer(platform::SampleBuffer{&list}, platform::OutputType::Audio);
    };
    deliver(2399, 0.5f);
    EXPECT_TRUE(app.events().empty());
    deliver(2601, 0.5f);
    ASSERT_EQ(app.events_named("audio-level").size(), 2u);
    EXPECT_EQ(h.sink.level_buffer.size(), 200u);
    EXPECT_EQ(app.events()[0].payload.dump(), R"({"rms":0.5,"source":"system","sample_rate":48000})");
    std::size_t forwarded = 0;
    PcmBlock b;
    while (rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) forwarded += b.size();
    EXPECT_EQ(forwarded, 1366u);  // four chunks of 1024 at 48 kHz: every third instant below 4096

    // Other output types and buffers without an audio list are ignored.
    h.did_output_sample_buffer(platform::SampleBuffer{nullptr}, platform::OutputType::Audio);
    const std::vector<float> loud(4800, 1.0f);
    const std::vector<AudioBuffer> list{buffer(loud, 1)};
    h.did_output_sample_buffer(platform::SampleBuffer{&list}, platform::OutputType::Screen);
    EXPECT_EQ(app.events().size(), 2u);

    // Without a resampler the levels go on and nothing is forwarded.
    h.sink.resampler.reset();
    deliver(2400, 0.0f);
    EXPECT_EQ(app.events_named("audio-level").size(), 3u);
    EXPECT_EQ(rx.size(), 0u);
}

// A capture layer in memory. `calls` records, in order, which stream (numbered from 1 as created) was started
// and stopped.
struct FakeCapture : platform::ScreenCapture {
    struct Stream : platform::CaptureStream {
        FakeCapture* owner;
        int number;
        Stream(FakeCapture* o, int n) : owner(o), number(n) {}
        shell::Result<void> add_stream_output(std::shared_ptr<platform::StreamOutput> out,
                                              platform::OutputType) override {
            owner->output = out;
            return {};
        }
        shell::Result<void> start_capture() override {
            if (owner->start_error) return shell::err(*owner->start_error);
            owner->record(fmt::format("start {}", number));
            ++owner->running;
            return {};
        }
        shell::Result<void> stop_capture() override {
            owner->record(fmt::format("stop {}", number));
            ++owner->stops;
            --owner->running;
            return {};
        }
    };
    std::mutex mu;
    std::vector<std::string> calls;
    int created = 0;
    void record(std::string call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mu);
        return calls;
    }
    std::optional<std::string> content_error, start_error;
    std::vector<platform::DisplayInfo> displays{{1, "screen", {0, 0, 1600, 1000}, true}};
    std::shared_ptr<platform::StreamOutput> output;
    std::atomic<int> running{0}, stops{0};

    shell::Result<platform::ShareableContent> shareable_content() override {
        if (content_error) return shell::err(*content_error);
        return platform::ShareableContent{displays};
    }
    std::unique_ptr<platform::CaptureStream> create_stream(const platform::ContentFilter&,
                                                           const platform::StreamConfiguration& c) override {
        EXPECT_TRUE(c.captures_audio);
        EXPECT_EQ(c.sample_rate, 48000u);
        EXPECT_EQ(c.channel_count, 2u);
        std::lock_guard lock(mu);
        return std::make_unique<Stream>(this, ++created);
    }
};

struct SystemThread : ::testing::Test {
    shell::HeadlessApp app{system_audio_test_dir()};
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    sa::SystemAudioController ctrl = sa::SystemAudioController::spawn(app, capture);

    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& e : app.events()) out.push_back(e.name + " " + e.payload.dump());
        return out;
    }
};

TEST_F(SystemThread, FailedStartsGiveOnThenErrorThenOff) {
    struct Case {
        const char* what;
        std::function<void(FakeCapture&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"no shareable content", [](FakeCapture& c) { c.content_error = "Connection refused"; },
         "Couldn't query shareable content (Screen Recording permission required): Connection refused"},
        {"no display", [](FakeCapture& c) { c.displays.clear(); }, "no displays available"},
        {"capture does not start", [](FakeCapture& c) { c.start_error = "No such entity"; },
         "system audio (screen recording stream) did not start: No such entity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.clear_events();
        auto fresh = std::make_shared<FakeCapture>();
        c.arrange(*fresh);
        auto t = sa::SystemAudioController::spawn(app, fresh);
        ASSERT_TRUE(sa::start_system_audio(t, app).ok());
        ASSERT_TRUE(app.wait_for_events("recording-state", 2, test_support::kPatience));
        EXPECT_EQ(events(), (std::vector<std::string>{R"(recording-state {"source":"system","state":"on"})",
                                                      "audio-error {\"message\":" + shell::OJson(c.message).dump() +
                                                          ",\"source\":\"system\"}",
                                                      R"(recording-state {"source":"system","state":"off"})"}));
        EXPECT_EQ(fresh->running.load(), 0);
    }
}

TEST_F(SystemThread, RestartStopsTheRunningStreamFirstAndStopWhileIdleOnlySaysOff) {
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
    EXPECT_EQ(events(), (std::vector<std::string>{R"(recording-state {"source":"system","state":"off"})"}));

    auto wait_for_calls = [&](std::size_t n) {
        EXPECT_TRUE(test_support::wait_until([&] { return capture->recorded().size() >= n; }))
            << "fewer than " << n << " calls reached the capture";
    };
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    wait_for_calls(1);
    ASSERT_EQ(capture->recorded(), (std::vector<std::string>{"start 1"}));
    // The second start stops the first stream before its own starts: never two captures at once.
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    wait_for_calls(3);
    EXPECT_EQ(capture->recorded(), (std::vector<std::string>{"start 1", "stop 1", "start 2"}));
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
    wait_for_calls(4);
    EXPECT_EQ(capture->recorded(), (std::vector<std::string>{"start 1", "stop 1", "start 2", "stop 2"}));
    EXPECT_EQ(capture->running.load(), 0);
    EXPECT_TRUE(app.events_named("audio-error").empty());

    auto [tx, rx] = shell::unbounded_channel<sa::SystemAudioCommand>();
    { auto gone = std::move(rx); }
    const sa::SystemAudioController dead{tx};
    app.clear_events();
    EXPECT_EQ(sa::start_system_audio(dead, app).error(),
              "system audio thread disconnected: sending on a closed channel");
    EXPECT_EQ(sa::stop_system_audio(dead, app).error(),
              "system audio thread disconnected: sending on a closed channel");
    EXPECT_TRUE(app.events().empty());
}

TEST_F(SystemThread, WithoutARegisteredMixerLevelsButNoForwarding) {
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    ASSERT_TRUE(test_support::wait_until([&] { return capture->running.load() != 0; })) << "no capture started";
    ASSERT_EQ(capture->running.load(), 1);
    auto* h = dynamic_cast<sa::SystemAudioHandler*>(capture->output.get());
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(h->sink.mixer.has_value());
    EXPECT_FALSE(h->sink.resampler.has_value());
    EXPECT_EQ(h->sink.level_buffer.capacity(), 9600u);

    // A mixer registered once the capture runs is not the capture's: what it hears is measured, never sent.
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController{mic_tx, sys_tx});
    app.clear_events();
    const std::vector<float> stereo(2 * 4800, 0.5f);  // 100 ms at 48 kHz
    const std::vector<AudioBuffer> list{buffer(stereo, 2)};
    for (int i = 0; i < 5; ++i)
        capture->output->did_output_sample_buffer(platform::SampleBuffer{&list}, platform::OutputType::Audio);
    const auto levels = app.events_named("audio-level");
    ASSERT_EQ(levels.size(), 10u);
    for (const auto& l : levels) EXPECT_EQ(l.payload.dump(), R"({"rms":0.5,"source":"system","sample_rate":48000})");
    EXPECT_EQ(sys_rx.size(), 0u);
    EXPECT_EQ(mic_rx.size(), 0u);
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
}

// --- On the real sound server -----------------------------------------------------------------------------------

TEST(PulseSystemAudio, AToneIntoTheDefaultSinkGivesSystemLevelsAndBlocks) {
    SKIP_WITHOUT_PULSE();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    shell::HeadlessApp app{system_audio_test_dir()};
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController{mic_tx, sys_tx});
    pulse_env::Capture<sa::SystemAudioController, platform::ScreenCapture> ctrl(app,
                                                                                platform::default_screen_capture());
    const double amplitude = 0.4;
    const auto tone = pulse_env::tone(1000, amplitude, 2.0);
    ASSERT_TRUE(sa::start_system_audio(ctrl, app).ok());
    // However slow the player is to start: from the first level of the tone, 10 more windows of it.
    const pulse_env::Player player(tone, "speakers");
    std::size_t heard = 0;
    ASSERT_TRUE(test_support::wait_until([&] { return (heard = pulse_env::levels_until_heard(app, "system")) > 0; }))
        << "the tone should reach the capture";
    ASSERT_TRUE(app.wait_for_events("audio-level", heard + 10, test_support::kPatience));
    ASSERT_TRUE(sa::stop_system_audio(ctrl, app).ok());
    EXPECT_TRUE(app.events_named("audio-error").empty());

    float loudest = 0;
    for (auto& l : app.events_named("audio-level")) {
        EXPECT_EQ(l.payload["source"], "system");
        EXPECT_EQ(l.payload["sample_rate"], 48000);
        loudest = std::max(loudest, l.payload["rms"].get<float>());
    }
    EXPECT_NEAR(loudest, amplitude / std::sqrt(2.0), 0.04);
    std::size_t samples = 0;
    PcmBlock b;
    while (sys_rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) samples += b.size();
    const double seconds = app.events_named("audio-level").size() * 0.05;
    EXPECT_NEAR(double(samples), seconds * 16000, 0.1 * seconds * 16000 + 1024);
}

}  // namespace
