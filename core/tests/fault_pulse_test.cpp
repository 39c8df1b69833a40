// The sound server killed during capture and started again, on a server of this test alone (set up as
// scripts/with-services sets up the shared one), so the shared server is never touched. "Pulse" in the name puts
// it among the sound-server tests that run one at a time.
#include "fault_child.hpp"
#include "pulse_env.hpp"

#include "src/audio.hpp"
#include "src/mixer.hpp"
#include "src/system_audio.hpp"

#include "support/headless.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <csignal>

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
        dir = fs::temp_directory_path() / fmt::format("qfp-{}", ::getpid());
        fs::remove_all(dir);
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
        auto host = platform::pulse_host(server);
        return test_support::wait_until([&] { return host->default_input_device() != nullptr; },
                                        test_support::kPatience, 50ms);
    }
    void kill() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string log() const {
        std::ifstream in(dir / "log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

struct OneDisplay : platform::Displays {
    shell::Result<std::vector<platform::DisplayInfo>> active_displays() override {
        return std::vector<platform::DisplayInfo>{{1, "screen", {0, 0, 1600, 1000}, true}};
    }
    shell::Result<platform::Point> pointer_location() override { return platform::Point{}; }
};

std::size_t levels_of(const shell::HeadlessApp& app, const char* source) {
    std::size_t n = 0;
    for (const auto& e : app.events_named("audio-level")) n += e.payload["source"] == source;
    return n;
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

TEST(PulseFault, ServerKilledDuringCaptureOnlyLogsAndCaptureResumesOnceItIsBack) {
    SKIP_WITHOUT_PULSE();
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start()) << "private sound server did not come up:\n" << pulse.log();

    shell::HeadlessApp app{fs::temp_directory_path() / "quorvel-fault-pulse"};
    auto [out_tx, out_rx] = shell::unbounded_channel<PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController::spawn(
        app, quorvel::deepgram::DeepgramController{out_tx, std::make_shared<quorvel::deepgram::TokenSlot>(), {}}));
    pulse_env::Capture<audio::AudioController, platform::AudioHost> mic(app, platform::pulse_host(pulse.server));
    pulse_env::Capture<sa::SystemAudioController, platform::ScreenCapture> sys(
        app, platform::pulse_screen_capture(pulse.server, std::make_shared<OneDisplay>()));
    ASSERT_TRUE(audio::start_mic(mic, app, std::nullopt).ok());
    ASSERT_TRUE(sa::start_system_audio(sys, app).ok());
    ASSERT_TRUE(both_report(app, 0, 0, 10)) << pulse.log();
    EXPECT_TRUE(mixer_sends_more_than(out_rx, 16000 / 10)) << "the mixer delivered blocks of both captures";

    // A stream that breaks during capture is only written to standard error: no event, and the sources stay "on".
    pulse_env::kill_and_hear_both_streams_break([&] { pulse.kill(); });
    EXPECT_TRUE(app.events_named("audio-error").empty());
    const auto states = app.events_named("recording-state");
    ASSERT_EQ(states.size(), 2u);
    for (const auto& s : states) EXPECT_EQ(s.payload["state"], "on");

    // The server comes back the same way; stopping the broken streams and starting again captures as before.
    ASSERT_TRUE(pulse.start()) << pulse.log();
    ASSERT_TRUE(audio::stop_mic(mic, app).ok());
    ASSERT_TRUE(sa::stop_system_audio(sys, app).ok());
    drain(out_rx);
    const std::size_t mic_levels = levels_of(app, "mic"), sys_levels = levels_of(app, "system");
    ASSERT_TRUE(audio::start_mic(mic, app, std::nullopt).ok());
    ASSERT_TRUE(sa::start_system_audio(sys, app).ok());
    EXPECT_TRUE(both_report(app, mic_levels, sys_levels, 10)) << pulse.log();
    EXPECT_TRUE(mixer_sends_more_than(out_rx, 16000 / 10)) << "blocks flow again after the restart";
    EXPECT_TRUE(app.events_named("audio-error").empty());
    EXPECT_TRUE(audio::stop_mic(mic, app).ok());
    EXPECT_TRUE(sa::stop_system_audio(sys, app).ok());
}

}  // namespace
