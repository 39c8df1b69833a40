// The sound server killed, stopped, and its devices changed during capture, on a server of this test alone (set up
// as scripts/with-services sets up the shared one), so the shared server is never touched. "Pulse" in the name puts
// it among the sound-server tests that run one at a time.
#include "support/command_call.hpp"
#include "support/fault_child.hpp"
#include "support/files.hpp"
#include "support/pulse_env.hpp"

#include "platform/pulse.hpp"
#include "platform/screen_capture_access.hpp"
#include "src/audio.hpp"
#include "src/mixer.hpp"
#include "src/system_audio.hpp"

#include "support/headless.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace audio = quorvel::audio;
namespace sa = quorvel::system_audio;
using namespace std::chrono_literals;
using quorvel::PcmBlock;

// The shared server's set-up: null sinks "speakers" and "micfeed", the source "virtual_mic" fed by micfeed.
struct PrivatePulse {
    fs::path dir;
    std::string server;
    pid_t pid = -1;

    PrivatePulse() {
        // Short: the socket's path must fit a socket address.
        dir = test_support::fresh_dir("qfp");
        for (const char* sub : {"run", "state", "xdg"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "xdg", fs::perms::owner_all);
        server = "unix:" + (dir / "run" / "native").string();
        std::ofstream(dir / "pulse.pa")
            << "load-module module-native-protocol-unix\n"
            << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
            << "load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed\n"
            << "load-module module-remap-source master=micfeed.monitor source_name=virtual_mic "
               "source_properties=device.description=Virtual_Microphone\n"
            << "set-default-sink speakers\nset-default-source virtual_mic\n";
    }
    ~PrivatePulse() {
        fault_child::stop(pid);
        fs::remove_all(dir);
    }
    // Starts the server and waits until it lists its default source. Unlike the shared server it ends itself once
    // it has had no client for 20 s, so a test process that is killed leaves no server behind for long.
    bool start() {
        pid = fault_child::spawn(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=20", "--disallow-exit", "--use-pid-file=no",
             "--system=false", "-F", (dir / "pulse.pa").string(), "--log-target=file:" + (dir / "log").string()},
            // Off the session bus: the shared server holds the sound server's name there.
            {"PULSE_RUNTIME_PATH=" + (dir / "run").string(), "PULSE_STATE_PATH=" + (dir / "state").string(),
             "XDG_RUNTIME_DIR=" + (dir / "xdg").string(), "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"},
            dir / "out.log");
        if (pid <= 0) return false;
        auto capture = platform::pulse_audio_capture(server);
        return test_support::wait_until([&] { return capture->default_input().has_value(); }, test_support::kPatience,
                                        50ms);
    }
    void kill() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // `pactl ARGS` on this server: its output, or nothing when it failed (the test fails then).
    std::string pactl(const std::string& args) const {
        const std::string cmd = "pactl -s '" + server + "' " + args + " 2>&1";
        std::string out;
        if (FILE* f = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, f)) out += buf;
            EXPECT_EQ(::pclose(f), 0) << cmd << ": " << out;
        }
        return out;
    }
    std::string log() const {
        std::ifstream in(dir / "log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

std::size_t levels_of(const shell::HeadlessApp& app, const char* source) {
    return pulse_env::levels_of(app, source).size();
}

// Waits until both captures have reported `n` more levels than `from_mic` and `from_system`.
bool both_report(const shell::HeadlessApp& app, std::size_t from_mic, std::size_t from_system, std::size_t n) {
    return test_support::wait_until(
        [&] { return levels_of(app, "mic") >= from_mic + n && levels_of(app, "system") >= from_system + n; });
}

std::size_t drain(shell::Receiver<PcmBlock>& rx) {
    std::size_t samples = 0;
    PcmBlock b;
    while (rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) samples += b.size();
    return samples;
}

// Waits until more than `samples` have left the mixer since the last drain.
bool mixer_sends_more_than(shell::Receiver<PcmBlock>& rx, std::size_t samples) {
    std::size_t sent = 0;
    return test_support::wait_until([&] { return (sent += drain(rx)) > samples; });
}

struct Captures {
    shell::HeadlessApp app{test_support::fresh_dir("fault-pulse")};
    shell::Receiver<PcmBlock> out_rx;
    std::optional<pulse_env::Capture<audio::AudioController, platform::AudioCapture>> mic;
    std::optional<pulse_env::Capture<sa::SystemAudioController, platform::AudioCapture>> sys;

    explicit Captures(const PrivatePulse& pulse) {
        pulse_env::want_levels(app);
        auto [out_tx, rx] = shell::unbounded_channel<PcmBlock>();
        out_rx = std::move(rx);
        app.state().manage(quorvel::mixer::MixerController::spawn(app, out_tx));
        mic.emplace(app, platform::pulse_audio_capture(pulse.server));
        sys.emplace(app, platform::pulse_audio_capture(pulse.server));
    }
    ~Captures() {
        sys.reset();
        mic.reset();
    }
    // The last "recording-state" of `source`, or "" when none came.
    std::string state_of(const char* source) const {
        std::string state;
        for (const auto& e : app.events_named("recording-state"))
            if (e.payload["source"] == source) state = e.payload["state"];
        return state;
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("audio-error")) out.push_back(e.payload["message"]);
        return out;
    }
};

TEST(PulseFault, ServerKilledDuringCaptureTurnsBothSourcesOffAndCaptureResumesOnceItIsBack) {
    SKIP_WITHOUT_PULSE();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start()) << "private sound server did not come up:\n" << pulse.log();

    Captures c(pulse);
    auto& app = c.app;
    ASSERT_TRUE(audio::start_mic(*c.mic, app, std::nullopt).ok());
    ASSERT_TRUE(sa::start_system_audio(*c.sys, app).ok());
    ASSERT_TRUE(both_report(app, 0, 0, 10)) << pulse.log();
    EXPECT_TRUE(mixer_sends_more_than(c.out_rx, 16000 / 10)) << "the mixer delivered blocks of both captures";

    // Each stream that breaks says why and turns its source off, so the window stops showing it as recording.
    pulse_env::kill_and_hear_both_streams_break(app, [&] { pulse.kill(); });
    auto errors = c.errors();
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors,
              (std::vector<std::string>{"microphone stopped: Connection terminated",
                                        "system audio stopped (screen recording stream): Connection terminated"}));
    EXPECT_EQ(c.state_of("mic"), "off");
    EXPECT_EQ(c.state_of("system"), "off");

    // The server comes back the same way; starting again captures as before, without a restart of anything.
    ASSERT_TRUE(pulse.start()) << pulse.log();
    drain(c.out_rx);
    app.clear_events();
    ASSERT_TRUE(audio::start_mic(*c.mic, app, std::nullopt).ok());
    ASSERT_TRUE(sa::start_system_audio(*c.sys, app).ok());
    EXPECT_TRUE(both_report(app, 0, 0, 10)) << pulse.log();
    EXPECT_TRUE(mixer_sends_more_than(c.out_rx, 16000 / 10)) << "blocks flow again after the restart";
    EXPECT_TRUE(c.errors().empty());
    EXPECT_EQ(c.state_of("mic"), "on");
    EXPECT_EQ(c.state_of("system"), "on");
    EXPECT_TRUE(audio::stop_mic(*c.mic, app).ok());
    EXPECT_TRUE(sa::stop_system_audio(*c.sys, app).ok());
}

// A stopped server keeps its socket open and answers nothing: every command that waits on it answers within the
// bound of one wait, with the reason, and the microphone started meanwhile says "on", why it failed, then "off".
TEST(PulseFault, AStoppedServerHoldsNoCommandLongerThanItsBound) {
    SKIP_WITHOUT_PULSE();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start()) << "private sound server did not come up:\n" << pulse.log();
    auto platform_on = [&](std::shared_ptr<platform::AudioCapture> host) {
        quorvel::Platform p;
        p.audio = std::move(host);
        p.capture_access = platform::default_screen_capture_access();
        return p;
    };
    Captures c(pulse);
    auto& app = c.app;
    // One host per command: a wait left unanswered stalls its connection, and each command must meet the server
    // with nothing answered for it yet. All but the last are connected before the server stops.
    struct Case {
        const char* command;
        bool connected;
        std::optional<std::string> error;  // the command's, or nothing when it answers without one
    };
    const Case cases[] = {
        {"enumerate_audio_devices", true, platform::pulse::kNotAnswering},
        {"request_permissions", true, std::nullopt},
        {"enumerate_audio_devices", false, platform::pulse::kNotAnswering},
    };
    std::vector<quorvel::Platform> platforms;
    for (const auto& k : cases) {
        platforms.push_back(platform_on(platform::pulse_audio_capture(pulse.server)));
        if (k.connected) {
            ASSERT_TRUE(call_command(app, "enumerate_audio_devices", {}, platforms.back()).ok);
        }
    }
    auto mic_host = platform::pulse_audio_capture(pulse.server);
    c.mic.emplace(app, mic_host);
    ASSERT_TRUE(audio::enumerate_audio_devices(*mic_host).ok());

    ASSERT_EQ(::kill(pulse.pid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pulse.pid};
    // What the commands promise: one wait of 2 s, where libpulse alone would wait 30 s for each request. A command
    // says the server is not answering once it has waited that long, no sooner, and answers no later than that plus
    // an allowance for its own work and wake-up on a loaded machine: under ASan, on two cores shared with eight busy
    // loops, that took under 30 ms.
    constexpr auto kPromised = 2s;
    constexpr auto kLoadAllowance = 1s;
    using Clock = std::chrono::steady_clock;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].command) + (cases[i].connected ? " (connected)" : " (connecting)"));
        const auto t0 = Clock::now();
        const auto answer = call_command(app, cases[i].command, {}, platforms[i]);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        EXPECT_LT(took, kPromised + kLoadAllowance) << took.count() << " ms";
        if (cases[i].error) {
            EXPECT_GE(took, kPromised) << took.count() << " ms";
        }
        EXPECT_EQ(answer.ok, !cases[i].error);
        EXPECT_EQ(answer.error, cases[i].error.value_or(""));
    }
    const auto t0 = Clock::now();
    ASSERT_TRUE(audio::start_mic(*c.mic, app, std::nullopt).ok());
    ASSERT_TRUE(app.wait_for_events("recording-state", 2, test_support::kPatience));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_LT(took, kPromised + kLoadAllowance) << took.count() << " ms";
    EXPECT_EQ(c.errors(), (std::vector<std::string>{"no default input device"}));
    EXPECT_EQ(c.state_of("mic"), "off");

    // Once the server runs again, the stalled connections answer again.
    ::kill(pulse.pid, SIGCONT);
    EXPECT_TRUE(test_support::wait_until([&] {
        auto list = call_command(app, "enumerate_audio_devices", {}, platforms[0]);
        return list.ok && list.value.size() == 1 && list.value[0]["name"] == "virtual_mic";
    })) << pulse.log();
}

// What the computer plays is the default sink: when another sink becomes the default (a headset is plugged in), the
// system audio moves to its monitor, and stays there when a new microphone becomes the default source; when that
// sink goes, it moves to the next default's.
TEST(PulseFault, SystemAudioFollowsTheDefaultSink) {
    SKIP_WITHOUT_PULSE();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start()) << "private sound server did not come up:\n" << pulse.log();
    Captures c(pulse);
    auto& app = c.app;
    ASSERT_TRUE(sa::start_system_audio(*c.sys, app).ok());
    ASSERT_TRUE(test_support::wait_until([&] { return levels_of(app, "system") >= 5; })) << pulse.log();
    // Heard at the mixer: `n` blocks in a row that it sends on carry the tone (rms 0.21 of full scale).
    auto mixer_hears = [&](int n) {
        drain(c.out_rx);
        int loud = 0;
        return test_support::wait_until([&] {
            PcmBlock b;
            while (c.out_rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) {
                double energy = 0;
                for (auto s : b) energy += double(s) * s;
                loud = !b.empty() && std::sqrt(energy / double(b.size())) > 0.1 * 32767 ? loud + 1 : 0;
                if (loud >= n) return true;
            }
            return false;
        });
    };

    std::string headset = pulse.pactl("load-module module-null-sink sink_name=headset");
    headset.erase(headset.find_last_not_of('\n') + 1);
    pulse.pactl("set-default-sink headset");
    {
        const pulse_env::Player tone(pulse_env::tone(700, 0.3, 20.0), "headset", pulse.server);
        EXPECT_TRUE(mixer_hears(1)) << "the tone played into the new default sink never reached the mixer";
        // The server moves the stream to a new default source; it comes back to the monitor.
        pulse.pactl("load-module module-null-sink sink_name=usbfeed");
        pulse.pactl("load-module module-remap-source master=usbfeed.monitor source_name=usb_mic");
        pulse.pactl("set-default-source usb_mic");
        EXPECT_TRUE(mixer_hears(10)) << "the system audio left the default sink's monitor for the new microphone";
    }
    pulse.pactl("unload-module " + headset);
    {
        const pulse_env::Player tone(pulse_env::tone(700, 0.3, 20.0), "speakers", pulse.server);
        EXPECT_TRUE(mixer_hears(10)) << "the tone played into the default sink left after the headset went";
    }
    EXPECT_TRUE(c.errors().empty());
    EXPECT_EQ(c.state_of("system"), "on");

    // With no sink left the computer plays nothing: the capture ends, and a new start fails, each as the system
    // audio's (the page tells the sources apart by "screen recording").
    pulse.pactl("unload-module module-null-sink");
    EXPECT_TRUE(test_support::wait_until([&] { return c.state_of("system") == "off"; })) << pulse.log();
    ASSERT_EQ(c.errors().size(), 1u);
    EXPECT_EQ(c.errors()[0].rfind("system audio stopped (screen recording stream): ", 0), 0u) << c.errors()[0];
    app.clear_events();
    ASSERT_TRUE(sa::start_system_audio(*c.sys, app).ok());
    ASSERT_TRUE(app.wait_for_events("recording-state", 2, test_support::kPatience));
    EXPECT_EQ(c.errors(), (std::vector<std::string>{"system audio (screen recording stream) did not start: the "
                                                    "sound server has no default sink"}));
    EXPECT_EQ(c.state_of("system"), "off");
}

// What the computer plays is the default sink's monitor, and no display takes part: on a desktop with no X server
// (no DISPLAY, no Xwayland) the system audio captures as anywhere else. Each "audio-error" names its source.
TEST(PulseFault, SystemAudioCapturesWithNoDisplayAndEachErrorNamesItsSource) {
    SKIP_WITHOUT_PULSE();
    ASSERT_EQ(::unsetenv("DISPLAY"), 0);
    ASSERT_EQ(::unsetenv("WAYLAND_DISPLAY"), 0);
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start()) << "private sound server did not come up:\n" << pulse.log();
    Captures c(pulse);
    auto& app = c.app;
    ASSERT_TRUE(sa::start_system_audio(*c.sys, app).ok());
    {
        const pulse_env::Player tone(pulse_env::tone(700, 0.3, 20.0), "speakers", pulse.server);
        EXPECT_TRUE(test_support::wait_until([&] { return pulse_env::levels_until_heard(app, "system") > 0; }))
            << "the tone played into the default sink should be heard; errors: "
            << ::testing::PrintToString(c.errors());
        EXPECT_TRUE(mixer_sends_more_than(c.out_rx, 16000 / 10)) << "the system audio reaches the mixer";
    }
    EXPECT_TRUE(c.errors().empty()) << ::testing::PrintToString(c.errors());
    EXPECT_EQ(c.state_of("system"), "on");

    // Each source's error says whose it is, whatever its words.
    ASSERT_TRUE(audio::start_mic(*c.mic, app, "no such microphone").ok());
    pulse.pactl("unload-module module-null-sink");
    EXPECT_TRUE(test_support::wait_until([&] { return app.events_named("audio-error").size() >= 2; }));
    std::map<std::string, std::string> by_source;
    for (const auto& e : app.events_named("audio-error")) {
        EXPECT_EQ(e.payload.dump().rfind(R"({"message":)", 0), 0u) << "the message comes first: " << e.payload.dump();
        by_source[e.payload["source"]] = e.payload["message"];
    }
    EXPECT_EQ(by_source["mic"], "input device not found: no such microphone");
    EXPECT_EQ(by_source["system"].rfind("system audio stopped (screen recording stream): ", 0), 0u)
        << by_source["system"];
    EXPECT_EQ(by_source.size(), 2u);
}

// A microphone chosen by name stays on it and ends, saying so, when it goes; the default microphone follows the
// default source, and ends when only monitors (what the computer plays) are left.
TEST(PulseFault, AMicrophoneStaysOnItsDeviceOrTheDefaultAndEndsWhenThatGoes) {
    SKIP_WITHOUT_PULSE();
    struct Case {
        const char* what;
        std::optional<std::string> device;
        const char* heard_through;  // the sink whose tone the microphone hears once usb_mic is the default
        const char* message;        // once every microphone is gone
    };
    const Case cases[] = {
        {"chosen by name", "virtual_mic", "micfeed", "microphone stopped: the device is gone"},
        {"the default", std::nullopt, "usbfeed", "microphone stopped: no default input device"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        PrivatePulse pulse;
        ASSERT_TRUE(pulse.start()) << "private sound server did not come up:\n" << pulse.log();
        Captures c(pulse);
        auto& app = c.app;
        ASSERT_TRUE(audio::start_mic(*c.mic, app, k.device).ok());
        ASSERT_TRUE(test_support::wait_until([&] { return levels_of(app, "mic") >= 3; })) << pulse.log();

        // A headset's microphone appears and becomes the default.
        pulse.pactl("load-module module-null-sink sink_name=usbfeed");
        pulse.pactl("load-module module-remap-source master=usbfeed.monitor source_name=usb_mic");
        pulse.pactl("set-default-source usb_mic");
        {
            const pulse_env::Player tone(pulse_env::tone(500, 0.3, 20.0), k.heard_through, pulse.server);
            EXPECT_TRUE(test_support::wait_until([&] { return pulse_env::levels_until_heard(app, "mic") > 0; }))
                << "the microphone should hear what is played into " << k.heard_through;
        }
        // Every microphone goes; the monitors of the sinks stay.
        pulse.pactl("unload-module module-remap-source");
        EXPECT_TRUE(test_support::wait_until([&] { return c.state_of("mic") == "off"; })) << pulse.log();
        EXPECT_EQ(c.errors(), (std::vector<std::string>{k.message}));
        // And the stream is gone from the server, rather than recording a monitor.
        EXPECT_TRUE(test_support::wait_until([&] {
            return pulse.pactl("list source-outputs").find("Quorvel AI capture") == std::string::npos;
        })) << pulse.pactl("list source-outputs");
    }
}

}  // namespace
