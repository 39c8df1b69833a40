// Helpers of the tests that run against the PulseAudio server of scripts/with-services.
#pragma once

#include "support/fault_child.hpp"

#include "shell/app.hpp"
#include "src/capture.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pulse_env {

inline bool available() { return std::getenv("PULSE_RUNTIME_PATH") != nullptr; }

#define SKIP_WITHOUT_PULSE() \
    if (!pulse_env::available()) GTEST_SKIP() << "no sound server (run under scripts/with-services)"

// A sine of `hz` at `amplitude` (0..1), `seconds` long, 48 kHz stereo, written with sox.
inline std::filesystem::path tone(double hz, double amplitude, double seconds) {
    const auto path = test_support::fresh_dir("tone") / (std::to_string(int(hz)) + ".wav");
    const std::string cmd = "sox -n -r 48000 -c 2 -b 16 '" + path.string() + "' synth " + std::to_string(seconds) +
                            " sine " + std::to_string(hz) + " vol " + std::to_string(amplitude) + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// `file` played into `device` by a player of its own while this lives (or until the file ends): however slow the
// player is to start, or long the file, none of a test's sound is left over for the next test.
// `server` empty: the server of the environment.
class Player {
public:
    Player(const std::filesystem::path& file, const std::string& device, const std::string& server = "")
        : pid_(fault_child::spawn({"paplay", "--device=" + device, file.string()},
                                  server.empty() ? std::vector<std::string>{} : std::vector{"PULSE_SERVER=" + server},
                                  "/dev/null")) {
        EXPECT_GT(pid_, 0) << "paplay did not start";
    }
    ~Player() { fault_child::stop(pid_); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    pid_t pid_;
};

// Runs `kill` (of the sound server both captures use) and waits until each capture stream has written that its
// connection broke and `app` has heard both sources go "off": until then a connection may not know that the server
// is gone. Fails the test, showing what was written, when any of it never comes.
template <class Kill>
void kill_and_hear_both_streams_break(const shell::HeadlessApp& app, Kill&& kill) {
    test_support::StderrFile err;
    auto off = [&](const char* source) {
        for (const auto& e : app.events_named("recording-state"))
            if (e.payload.value("source", "") == source && e.payload.value("state", "") == "off") return true;
        return false;
    };
    kill();
    EXPECT_TRUE(test_support::wait_until([&] {
        return err.has_line("audio error: microphone stopped: Connection terminated") &&
               err.has_line("system audio stream error: Connection terminated") && off("mic") && off("system");
    })) << "standard error after the kill:\n"
        << err.text();
}

// Registers a level feed in `app` that the page has asked to send: the captures started from now on report levels.
inline void want_levels(shell::AppHandle& app) {
    auto feed = std::make_shared<quorvel::capture::LevelFeed>(app);
    feed->set_wanted(true);
    app.state().manage(quorvel::capture::Meters{feed});
}

// The entries of `source` in the "audio-level" events `app` has recorded, in order.
inline std::vector<shell::OJson> levels_of(const shell::HeadlessApp& app, const std::string& source) {
    std::vector<shell::OJson> out;
    for (const auto& e : app.events_named("audio-level"))
        for (const auto& l : e.payload["levels"])
            if (l.value("source", "") == source) out.push_back(l);
    return out;
}

// How many levels of `source` `app` has recorded up to and including the first louder than `rms`: 0 until a sound
// has reached that capture.
inline std::size_t levels_until_heard(const shell::HeadlessApp& app, const std::string& source, double rms = 0.1) {
    const auto levels = levels_of(app, source);
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i].value("rms", 0.0) > rms) return i + 1;
    return 0;
}

// A capture thread (`Controller`: the microphone's or the system audio's) that ends with the test, however the test
// ends. The thread holds the app, and the stream it opens on the sound server calls into the app, until the thread's
// channel closes; the app does not outlive it in the test as it does in the program. So this closes the channel and
// waits until the thread has let go of its host, the last thing it does, after its stream is gone. Declare it after
// the app; it passes for the controller.
template <class Controller, class Host>
class Capture {
public:
    Capture(shell::AppHandle& app, std::shared_ptr<Host> host) {
        // The thread gets the host through a handle of its own, whose release (the thread's end) raises `ended_`.
        std::shared_ptr<Host> lent(host.get(), [host, ended = ended_](Host*) { ended->store(true); });
        ctrl_.emplace(Controller::spawn(app, std::move(lent)));
    }
    ~Capture() {
        ctrl_.reset();
        // Past this, the test's app may still be called into: stop here rather than in a use after free.
        if (!test_support::wait_until([&] { return ended_->load(); })) {
            ADD_FAILURE() << "the capture thread did not end within 10 s of its channel closing";
            std::abort();
        }
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    operator const Controller&() const { return *ctrl_; }

private:
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<Controller> ctrl_;
};

}  // namespace pulse_env
