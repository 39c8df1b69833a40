// Both captures on a real sound server: the mixed stream, and a server that dies during capture. The second
// runs its own private server so that killing it leaves the shared one alone.
#include "src/audio.hpp"
#include "src/mixer.hpp"
#include "src/system_audio.hpp"

#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/pulse_env.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quorvel::PcmBlock;
namespace audio = quorvel::audio;
namespace sa = quorvel::system_audio;

using MicCapture = pulse_env::Capture<audio::AudioController, platform::AudioCapture>;
using SystemCapture = pulse_env::Capture<sa::SystemAudioController, platform::AudioCapture>;

std::filesystem::path server_test_dir() { return test_support::fresh_dir("audio-server"); }

// The amplitude (0..1 of full scale) of the component at `hz` of 16 kHz samples: the median over windows of 50 ms,
// each a whole number of periods of every frequency asked for. The two sources meet in the queues by position, so
// a source that came late to a tick shifts its tone against the other: a window holds such a shift, the median not.
double amplitude_at(const std::vector<std::int16_t>& samples, double hz) {
    constexpr std::size_t kWindow = 800;
    std::vector<double> amplitudes;
    for (std::size_t from = 0; from + kWindow <= samples.size(); from += kWindow) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < kWindow; ++n) {
            const double phase = 2 * 3.14159265358979323846 * hz * double(n) / 16000;
            re += samples[from + n] * std::cos(phase);
            im += samples[from + n] * std::sin(phase);
        }
        amplitudes.push_back(2 * std::sqrt(re * re + im * im) / double(kWindow) / 32767.0);
    }
    if (amplitudes.empty()) return 0;
    std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2, amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
}

TEST(PulseCapture, BothSourcesLeaveTheMixerAs16kHzBlocksOfAtMost800) {
    SKIP_WITHOUT_PULSE();
    // Far longer than the test lasts: both tones play all through the measurement, however late they are heard.
    // Their files go when the test ends, after the players.
    const auto low = pulse_env::tone(300, 0.3, 30.0), high = pulse_env::tone(1200, 0.3, 30.0);
    const std::shared_ptr<void> remove_tones(nullptr, [&](void*) {
        std::error_code ec;
        for (const auto& f : {low, high}) std::filesystem::remove(f, ec);
    });
    shell::HeadlessApp app{server_test_dir()};
    pulse_env::want_levels(app);
    auto [out_tx, out_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController::spawn(app, out_tx));
    MicCapture mic(app, platform::default_audio_capture());
    SystemCapture sys(app, platform::default_audio_capture());
    ASSERT_TRUE(audio::start_mic(mic, app, std::nullopt).ok());
    ASSERT_TRUE(sa::start_system_audio(sys, app).ok());
    const pulse_env::Player mic_tone(low, "micfeed"), system_tone(high, "speakers");
    // A fresh server can take a moment to route a new stream: measure only once both tones are heard.
    ASSERT_TRUE(test_support::wait_until([&] {
        return pulse_env::levels_until_heard(app, "mic") > 0 && pulse_env::levels_until_heard(app, "system") > 0;
    })) << "both tones should reach their captures";

    // Two seconds of the mixed stream, however long a loaded machine takes to deliver them: what is measured is in
    // the samples, not in when they came. What left before both tones were heard is left out.
    PcmBlock b;
    while (out_rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) {}
    std::vector<std::int16_t> mixed;
    std::size_t largest = 0;
    EXPECT_TRUE(test_support::wait_until(
        [&, &rx = out_rx] {
            while (rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) {
                largest = std::max(largest, b.size());
                mixed.insert(mixed.end(), b.begin(), b.end());
            }
            return mixed.size() >= 32000;
        },
        60s))
        << "the mixer sent " << mixed.size() << " samples";
    ASSERT_TRUE(audio::stop_mic(mic, app).ok());
    ASSERT_TRUE(sa::stop_system_audio(sys, app).ok());
    EXPECT_TRUE(app.events_named("audio-error").empty());
    ASSERT_FALSE(mixed.empty());
    EXPECT_LE(largest, 800u);
    // Read at 16 kHz, each tone lies at its own frequency only if the blocks are 16 kHz: blocks that kept the
    // capture's 48 kHz would put them at a third of it. Both tones play at 0.3 of full scale; the microphone enters
    // the mix at 0.7, the system audio at 1.0.
    EXPECT_NEAR(amplitude_at(mixed, 300), 0.7 * 0.3, 0.03);
    EXPECT_NEAR(amplitude_at(mixed, 1200), 0.3, 0.03);
    for (double hz : {100.0, 400.0}) EXPECT_LT(amplitude_at(mixed, hz), 0.02) << hz << " Hz";
}

// A PulseAudio server of this test alone, with float formats so the float path of the input layer runs too;
// `extra` adds lines to its configuration.
struct PrivateServer {
    std::filesystem::path dir;
    pid_t pid = -1;
    std::string server;

    explicit PrivateServer(const std::string& extra = "") {
        dir = test_support::fresh_dir("pulse");
        std::filesystem::create_directories(dir / "run");
        std::filesystem::create_directories(dir / "state");
        server = "unix:" + (dir / "native").string();
        std::ofstream(dir / "server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir / "native").string() << "\n"
            << "load-module module-null-sink sink_name=speakers format=float32le rate=48000\n"
            << "load-module module-null-sink sink_name=micfeed format=float32le rate=48000 channels=1\n"
            << "load-module module-remap-source master=micfeed.monitor source_name=virtual_mic\n"
            << "set-default-sink speakers\nset-default-source virtual_mic\n"
            << extra;
        const std::string rt = "PULSE_RUNTIME_PATH=" + (dir / "run").string();
        const std::string st = "PULSE_STATE_PATH=" + (dir / "state").string();
        std::filesystem::create_directories(dir / "xdg");
        std::vector<std::string> env{rt, st, "XDG_RUNTIME_DIR=" + (dir / "xdg").string()};
        // Off the session bus too: the shared server already holds the sound server's bus name there.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "PULSE_", 6) != 0 && std::strncmp(*e, "DBUS_", 5) != 0 &&
                std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
                env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{"pulseaudio",
                                      "-n",
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--use-pid-file=no",
                                      "--system=false",
                                      "-F",
                                      (dir / "server.pa").string(),
                                      "--log-target=file:" + (dir / "log").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    }
    bool ready() {
        auto capture = platform::pulse_audio_capture(server);
        return test_support::wait_until([&] { return capture->default_input().has_value(); }, test_support::kPatience,
                                        50ms);
    }
    std::string log() const {
        std::ifstream in(dir / "log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~PrivateServer() {
        kill();
        std::filesystem::remove_all(dir);
    }
};

TEST(PulseCapture, ServerDyingMidCaptureCrashesNothingAndLaterStartsReportIt) {
    SKIP_WITHOUT_PULSE();
    PrivateServer server;
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(server.ready()) << "private sound server did not come up:\n" << server.log();

    shell::HeadlessApp app{server_test_dir()};
    pulse_env::want_levels(app);
    auto host = platform::pulse_audio_capture(server.server);
    const auto config = host->format({platform::CaptureTarget::Follow::DefaultSource, {}});
    ASSERT_TRUE(config.ok());
    auto [out_tx, out_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController::spawn(app, out_tx));
    MicCapture mic(app, host);
    SystemCapture sys(app, host);
    ASSERT_TRUE(audio::start_mic(mic, app, std::nullopt).ok());
    ASSERT_TRUE(sa::start_system_audio(sys, app).ok());
    // The captures start on threads of their own, either of them first.
    bool mic_level = false, sys_level = false;
    test_support::wait_until([&] {
        for (const auto& l : pulse_env::levels_of(app, "mic")) mic_level |= l["sample_rate"] == config->sample_rate;
        sys_level = !pulse_env::levels_of(app, "system").empty();
        return mic_level && sys_level;
    });
    EXPECT_TRUE(mic_level);
    EXPECT_TRUE(sys_level);

    pulse_env::kill_and_hear_both_streams_break(app, [&] { server.kill(); });
    app.clear_events();

    // Each start against the dead server says "on", then why it failed, then "off".
    using test_support::kPatience;
    ASSERT_TRUE(audio::start_mic(mic, app, std::nullopt).ok());
    ASSERT_TRUE(app.wait_for_events("recording-state", 2, kPatience));
    ASSERT_TRUE(audio::start_mic(mic, app, "virtual_mic").ok());
    ASSERT_TRUE(app.wait_for_events("recording-state", 4, kPatience));
    ASSERT_TRUE(sa::start_system_audio(sys, app).ok());
    ASSERT_TRUE(app.wait_for_events("recording-state", 6, kPatience));
    const auto errors = app.events_named("audio-error");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].payload["message"], "no default input device");
    EXPECT_EQ(errors[1].payload["message"], "Connection refused");
    EXPECT_EQ(errors[2].payload["message"],
              "Couldn't query shareable content (Screen Recording permission required): Connection refused");
    std::vector<std::string> states;
    for (const auto& e : app.events_named("recording-state")) states.push_back(e.payload.dump());
    const std::string mic_on = R"({"source":"mic","state":"on"})", mic_off = R"({"source":"mic","state":"off"})";
    EXPECT_EQ(states, (std::vector<std::string>{mic_on, mic_off, mic_on, mic_off, R"({"source":"system","state":"on"})",
                                                R"({"source":"system","state":"off"})"}));
    EXPECT_TRUE(audio::stop_mic(mic, app).ok());
    EXPECT_TRUE(sa::stop_system_audio(sys, app).ok());
}

// A microphone records in the format of its hardware, and the server converts that into the format the stream
// asks for: every source the server has is heard. Two sources of one description are still two devices.
TEST(PulseCapture, MicrophonesOfEverySampleFormatAreHeardAndNamesakesStayApart) {
    SKIP_WITHOUT_PULSE();
    struct Source {
        std::string format;  // as the server writes it
        std::string description;
    };
    const Source sources[] = {
        {"s16le", "s16le"},   {"s16be", "s16be"}, {"s32le", "Headset"},     {"s32be", "s32be"},
        {"s24le", "Headset"}, {"s24be", "s24be"}, {"s24-32le", "s24-32le"}, {"s24-32be", "s24-32be"},
        {"u8", "u8"},         {"alaw", "alaw"},   {"ulaw", "ulaw"},         {"float32be", "float32be"},
    };
    auto name_of = [](std::string format) {
        std::replace(format.begin(), format.end(), '-', '_');
        return "mic_" + format;
    };
    std::string extra = "load-module module-sine-source source_name=tone rate=48000 frequency=440\n";
    for (const auto& s : sources)
        extra += "load-module module-remap-source master=tone source_name=" + name_of(s.format) +
                 " format=" + s.format + " source_properties=device.description=" + s.description + "\n";
    PrivateServer server(extra);
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(server.ready()) << "private sound server did not come up:\n" << server.log();
    auto host = platform::pulse_audio_capture(server.server);

    auto list = audio::enumerate_audio_devices(*host);
    ASSERT_TRUE(list.ok()) << list.error();
    std::vector<std::string> headsets;
    for (const auto& d : *list)
        if (d.description == "Headset") headsets.push_back(d.name);
    EXPECT_EQ(headsets, (std::vector<std::string>{"mic_s32le", "mic_s24le"}));

    shell::HeadlessApp app{server_test_dir()};
    pulse_env::want_levels(app);
    MicCapture mic(app, host);
    auto heard = [&] { return pulse_env::levels_until_heard(app, "mic", 0.05) > 0; };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.format);
        const std::string name = name_of(s.format);
        auto listed = std::find_if(list->begin(), list->end(), [&](const auto& d) { return d.name == name; });
        ASSERT_NE(listed, list->end());
        EXPECT_EQ(listed->description, s.description);
        auto format = host->format({platform::CaptureTarget::Follow::Device, name});
        ASSERT_TRUE(format.ok()) << format.error();
        EXPECT_EQ(format->sample_rate, 48000u);
        app.clear_events();
        ASSERT_TRUE(audio::start_mic(mic, app, name).ok());
        EXPECT_TRUE(test_support::wait_until([&] { return heard() || !app.events_named("audio-error").empty(); },
                                             test_support::kPatience, 20ms))
            << "neither the tone nor an error came through " << name;
        for (const auto& e : app.events_named("audio-error")) ADD_FAILURE() << e.payload.dump();
        EXPECT_TRUE(heard()) << "the tone should be heard through " << name;
    }
    EXPECT_TRUE(audio::stop_mic(mic, app).ok());
}

}  // namespace
