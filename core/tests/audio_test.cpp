#include "src/audio.hpp"

#include "support/fake_audio_host.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/pulse_env.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quorvel::PcmBlock;
namespace audio = quorvel::audio;

std::filesystem::path audio_test_dir() { return test_support::fresh_dir("audio"); }

// The sink's windows, each with how many blocks the microphone had sent to the mixer by then.
struct Levels : ::testing::Test {
    std::pair<shell::Sender<PcmBlock>, shell::Receiver<PcmBlock>> mic = shell::unbounded_channel<PcmBlock>();
    shell::HeadlessApp app{audio_test_dir()};
    std::vector<float> windows;
    std::vector<std::size_t> blocks_at_level;
    quorvel::capture::Sink st = make(2, 48000);

    quorvel::capture::Sink make(std::uint32_t channels, std::uint32_t rate) {
        auto sink = quorvel::capture::make_sink(app, audio::kMicrophone, {channels, rate}, mic.first);
        sink.on_window = [this](float rms) {
            windows.push_back(rms);
            blocks_at_level.push_back(mic.second.size());
        };
        return sink;
    }
    std::size_t levels() { return windows.size(); }
};

TEST_F(Levels, OneLevelPer50msWindowOverAllChannels) {
    const std::vector<float> buf(1024, 0.5f);
    for (int call = 1; call <= 4; ++call) st.process(buf);
    EXPECT_EQ(levels(), 0u);
    st.process(buf);
    ASSERT_EQ(levels(), 1u);
    EXPECT_EQ(st.level_buffer.size(), 320u);
    EXPECT_EQ(windows[0], 0.5f);

    // More than two windows in one call: the levels come out together, then the call's audio reaches the mixer.
    const std::size_t blocks_before = mic.second.size();
    st.process(std::vector<float>(2 * 4800 + 100, 0.0f));
    EXPECT_EQ(levels(), 3u);
    EXPECT_EQ(windows[2], 0.0f);
    EXPECT_EQ(mic.second.size(), blocks_before + 1) << "the call's audio is resampled and sent as one block";
    ASSERT_EQ(blocks_at_level.size(), 3u);
    EXPECT_EQ(blocks_at_level[1], blocks_before) << "a level of the call came after its audio was sent";
    EXPECT_EQ(blocks_at_level[2], blocks_before) << "a level of the call came after its audio was sent";
}

// The pause takes effect at the callback: what it drops never reaches the sink, what the sink held waits.
TEST_F(Levels, PauseDropsAudioAndResumeContinuesTheWindow) {
    st = make(1, 44100);  // window 2205
    auto inbox = std::make_shared<quorvel::capture::Inbox>(1 << 16);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto bell = std::make_shared<quorvel::capture::Bell>();
    const auto deliver = quorvel::capture::deliver_to(inbox, paused, bell);
    const auto drain = [&] {
        std::vector<float> batch(4096);
        for (std::size_t n; (n = inbox->frames.pop(batch)) > 0;) st.process(std::span(batch).first(n));
    };
    deliver(std::vector<float>(2000, 1.0f));
    drain();
    const std::size_t blocks_before = mic.second.size();
    paused->store(true);
    const std::uint32_t rings = bell->rings.load();
    deliver(std::vector<float>(10000, 1.0f));
    EXPECT_EQ(bell->rings.load(), rings) << "a dropped delivery wakes nobody";
    drain();
    EXPECT_EQ(levels(), 0u);
    EXPECT_EQ(mic.second.size(), blocks_before);
    EXPECT_EQ(st.level_buffer.size(), 2000u);
    paused->store(false);
    deliver(std::vector<float>(205, 0.0f));
    EXPECT_GT(bell->rings.load(), rings);
    drain();
    ASSERT_EQ(levels(), 1u);
    const float want = std::sqrt(2000.0f / 2205.0f);
    EXPECT_NEAR(windows[0], want, 1e-6);
}

// The microphone thread on a fake capture layer.
struct MicThread : ::testing::Test {
    shell::HeadlessApp app{audio_test_dir()};
    std::shared_ptr<fake_audio::Capture> mic = std::make_shared<fake_audio::Capture>();
    std::optional<audio::AudioController> ctrl;

    void SetUp() override {
        mic->devices = {{"Built-in Mic", ""}, {"USB Mic B", ""}};
        mic->default_device = "Built-in Mic";
        ctrl = audio::AudioController::spawn(app, mic);
    }
    // Names and payloads of the events so far, as text.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& e : app.events()) out.push_back(e.name + " " + e.payload.dump());
        return out;
    }
};

TEST_F(MicThread, StartFailuresGiveOnThenTheErrorThenOff) {
    struct Case {
        const char* what;
        std::optional<std::string> device;
        std::function<void(MicThread&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"unknown name", "USB Mic", [](MicThread&) {}, "input device not found: USB Mic"},
        {"case differs", "built-in mic", [](MicThread&) {}, "input device not found: built-in mic"},
        {"empty name is a name", "", [](MicThread&) {}, "input device not found: "},
        {"no default", std::nullopt, [](MicThread& t) { t.mic->default_device.reset(); }, "no default input device"},
        {"listing fails", "Built-in Mic", [](MicThread& t) { t.mic->list_error = "Connection refused"; },
         "Connection refused"},
        {"format unreadable", std::nullopt, [](MicThread& t) { t.mic->format_ = shell::err("No such entity"); },
         "default_input_config failed: No such entity"},
        {"open fails", std::nullopt, [](MicThread& t) { t.mic->open_error = "Invalid argument"; }, "Invalid argument"},
        {"start fails", std::nullopt, [](MicThread& t) { t.mic->start_error = "Access denied"; },
         "stream.play failed: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.clear_events();
        c.arrange(*this);
        ASSERT_TRUE(audio::start_mic(*ctrl, app, c.device).ok());
        ASSERT_TRUE(app.wait_for_events("recording-state", 2, test_support::kPatience));
        EXPECT_EQ(events(), (std::vector<std::string>{
                                R"(recording-state {"source":"mic","state":"on"})",
                                "audio-error {\"message\":" + shell::OJson(c.message).dump() + ",\"source\":\"mic\"}",
                                R"(recording-state {"source":"mic","state":"off"})"}));
        EXPECT_EQ(mic->live.load(), 0);
        // Restore and check that the thread still serves the next command.
        mic->default_device = "Built-in Mic";
        mic->list_error.reset();
        mic->format_ = platform::CaptureFormat{2, 48000};
        mic->open_error.reset();
        mic->start_error.reset();
    }
    // A name opens that device and no other; no name follows the default.
    using Follow = platform::CaptureTarget::Follow;
    for (const auto& [device, follow] : {std::pair{std::optional<std::string>("USB Mic B"), Follow::Device},
                                         std::pair{std::optional<std::string>(), Follow::DefaultSource}}) {
        app.clear_events();
        const int started = mic->started.load();
        ASSERT_TRUE(audio::start_mic(*ctrl, app, device).ok());
        ASSERT_TRUE(test_support::wait_until([&] { return mic->started.load() > started; }));
        EXPECT_EQ(mic->live.load(), 1);
        std::lock_guard lock(mic->mu);
        EXPECT_EQ(mic->target.follow, follow);
        EXPECT_EQ(mic->target.device, device.value_or(""));
    }
    EXPECT_TRUE(app.events_named("audio-error").empty());
}

// A stream that ends by itself says why and turns the microphone off, unless a newer stop or start has been queued
// since: then its end says nothing of what the window shows.
TEST_F(MicThread, AStreamThatEndsByItselfTurnsTheMicrophoneOffUnlessANewerCommandCame) {
    const std::string on = R"(recording-state {"source":"mic","state":"on"})";
    const std::string off = R"(recording-state {"source":"mic","state":"off"})";
    struct Case {
        const char* what;
        std::function<void(MicThread&)> before_the_end;
        std::vector<std::string> events;
        int live;  // streams left once the thread has taken the end in: the ended one is released
    };
    const Case cases[] = {
        {"while it runs",
         [](MicThread&) {},
         {on, R"(audio-error {"message":"microphone stopped: the device is gone","source":"mic"})", off},
         0},
        {"after a stop", [](MicThread& t) { ASSERT_TRUE(audio::stop_mic(*t.ctrl, t.app).ok()); }, {on, off}, 0},
        {"after a newer start",
         [](MicThread& t) {
             const int started = t.mic->started.load();
             ASSERT_TRUE(audio::start_mic(*t.ctrl, t.app, std::nullopt).ok());
             ASSERT_TRUE(test_support::wait_until([&] { return t.mic->started.load() > started; }));
         },
         {on, on},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.clear_events();
        const int started = mic->started.load();
        ASSERT_TRUE(audio::start_mic(*ctrl, app, std::nullopt).ok());
        ASSERT_TRUE(test_support::wait_until([&] { return mic->started.load() > started; }));
        platform::EndCallback end = mic->end_of_last();
        c.before_the_end(*this);
        end("the device is gone");
        EXPECT_TRUE(test_support::wait_until(
            [&] { return mic->live.load() == c.live && app.events().size() >= c.events.size(); }));
        EXPECT_EQ(events(), c.events);
    }
}

TEST_F(MicThread, StopAndControlCommands) {
    ASSERT_TRUE(audio::stop_mic(*ctrl, app).ok());
    EXPECT_EQ(events(), (std::vector<std::string>{R"(recording-state {"source":"mic","state":"off"})"}));
    ASSERT_TRUE(audio::pause_mic(*ctrl).ok());
    ASSERT_TRUE(audio::resume_mic(*ctrl).ok());
    EXPECT_EQ(app.events().size(), 1u);

    auto [tx, rx] = shell::unbounded_channel<audio::AudioCommand>();
    { auto gone = std::move(rx); }
    const audio::AudioController dead{tx};
    app.clear_events();
    for (auto r : {audio::start_mic(dead, app, std::nullopt), audio::stop_mic(dead, app), audio::pause_mic(dead),
                   audio::resume_mic(dead)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "audio thread disconnected: sending on a closed channel");
    }
    EXPECT_TRUE(app.events().empty());
}

TEST(EnumerateAudioDevices, KeepsThePlatformOrderAndMarksEveryDefaultNamesake) {
    fake_audio::Capture capture;
    capture.devices = {{"Zeta", "USB Headset"}, {"Alpha", "USB Headset"}, {"Alpha", ""}};
    capture.default_device = "Alpha";
    auto list = audio::enumerate_audio_devices(capture);
    ASSERT_TRUE(list.ok());
    shell::OJson j = shell::OJson::array();
    for (auto& d : *list) j.push_back(audio::to_json(d));
    // A device without a description is shown by its name; the name, not the description, tells devices apart.
    EXPECT_EQ(j.dump(), R"([{"id":"Zeta","name":"Zeta","is_default":false,"description":"USB Headset"},)"
                        R"({"id":"Alpha","name":"Alpha","is_default":true,"description":"USB Headset"},)"
                        R"({"id":"Alpha","name":"Alpha","is_default":true,"description":"Alpha"}])");

    capture.devices.clear();
    capture.default_device.reset();
    EXPECT_TRUE(audio::enumerate_audio_devices(capture)->empty());
    capture.list_error = "Connection refused";
    EXPECT_EQ(audio::enumerate_audio_devices(capture).error(), "Connection refused");
}

// --- On the real sound server -----------------------------------------------------------------------------------

TEST(PulseMic, EnumerateListsTheVirtualMicrophoneAsDefault) {
    SKIP_WITHOUT_PULSE();
    auto list = audio::enumerate_audio_devices(*platform::default_audio_capture());
    ASSERT_TRUE(list.ok()) << list.error();
    auto it = std::find_if(list->begin(), list->end(), [](auto& d) { return d.name == "virtual_mic"; });
    ASSERT_NE(it, list->end());
    EXPECT_TRUE(it->is_default);
    EXPECT_EQ(it->id, "virtual_mic");
    EXPECT_EQ(it->description, "Virtual_Microphone");
    for (auto& d : *list) {
        EXPECT_EQ(d.name.find(".monitor"), std::string::npos) << "monitors are not input devices: " << d.name;
        // Braced: the expectation macro ends in an if/else of its own.
        if (d.name != "virtual_mic") {
            EXPECT_FALSE(d.is_default);
        }
    }
}

double block_rms(const std::vector<std::int16_t>& s, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(s.size() - from));
}

TEST(PulseMic, CapturesAPlayedToneAsLevelsAndSixteenKilohertzBlocks) {
    SKIP_WITHOUT_PULSE();
    shell::HeadlessApp app{audio_test_dir()};
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController{mic_tx, sys_tx});
    pulse_env::want_levels(app);
    auto ctrl = audio::AudioController::spawn(app, platform::default_audio_capture());

    const auto config = platform::default_audio_capture()->format({platform::CaptureTarget::Follow::DefaultSource, {}});
    ASSERT_TRUE(config.ok()) << config.error();

    const double amplitude = 0.5;
    const auto tone = pulse_env::tone(440, amplitude, 2.0);
    ASSERT_TRUE(audio::start_mic(ctrl, app, std::nullopt).ok());
    ASSERT_FALSE(app.events().empty());
    EXPECT_EQ(app.events()[0].name, "recording-state");
    EXPECT_EQ(app.events()[0].payload.dump(), R"({"source":"mic","state":"on"})");

    // However slow the player is to start: from the first level of the tone, 25 more (at least 1.25 s of its 2 s),
    // so that a whole second of it is in the blocks.
    const pulse_env::Player player(tone, "micfeed");
    std::size_t heard = 0;
    ASSERT_TRUE(test_support::wait_until([&] { return (heard = pulse_env::levels_until_heard(app, "mic")) > 0; }))
        << "the tone should reach the capture";
    ASSERT_TRUE(test_support::wait_until([&] { return pulse_env::levels_of(app, "mic").size() >= heard + 25; }));
    ASSERT_TRUE(audio::stop_mic(ctrl, app).ok());
    EXPECT_TRUE(app.events_named("audio-error").empty());

    for (const auto& e : app.events_named("audio-level")) EXPECT_EQ(e.payload["levels"].size(), 1u) << e.payload;
    const auto levels = pulse_env::levels_of(app, "mic");
    std::vector<float> rms;
    for (auto& l : levels) {
        EXPECT_EQ(l["sample_rate"], config->sample_rate);
        rms.push_back(l["rms"].get<float>());
    }
    std::sort(rms.begin(), rms.end());
    EXPECT_NEAR(rms.back(), amplitude / std::sqrt(2.0), 0.05) << "the loudest windows carry the tone";

    std::vector<std::int16_t> pcm;
    PcmBlock b;
    while (mic_rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) pcm.insert(pcm.end(), b.begin(), b.end());
    // Each level stands for at least one 50 ms window, every one of them resampled into the blocks (but for what
    // the resampler holds back).
    const double seconds = double(levels.size()) * 0.05;
    EXPECT_GE(double(pcm.size()), 0.9 * seconds * 16000 - 1024);
    // The loudest second of the blocks has the tone's energy.
    double best = 0;
    for (std::size_t at = 0; at + 16000 <= pcm.size(); at += 1600)
        best = std::max(best, block_rms(std::vector<std::int16_t>(pcm.begin() + at, pcm.begin() + at + 16000), 0));
    EXPECT_NEAR(best / 32767.0, amplitude / std::sqrt(2.0), 0.05);
}

TEST(PulseMic, UnknownDeviceGivesOnThenNotFoundThenOff) {
    SKIP_WITHOUT_PULSE();
    shell::HeadlessApp app{audio_test_dir()};
    auto ctrl = audio::AudioController::spawn(app, platform::default_audio_capture());
    ASSERT_TRUE(audio::start_mic(ctrl, app, "Virtual_mic").ok());
    ASSERT_TRUE(app.wait_for_events("recording-state", 2, test_support::kPatience));
    const auto ev = app.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].payload.dump(), R"({"source":"mic","state":"on"})");
    EXPECT_EQ(ev[1].payload.dump(), R"({"message":"input device not found: Virtual_mic","source":"mic"})");
    EXPECT_EQ(ev[2].payload.dump(), R"({"source":"mic","state":"off"})");
}

}  // namespace
