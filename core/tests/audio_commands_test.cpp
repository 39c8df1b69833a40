// The audio commands as the page reaches them through the registry.
#include "src/audio.hpp"
#include "src/deepgram.hpp"
#include "src/lib.hpp"
#include "src/system_audio.hpp"

#include "support/files.hpp"
#include "support/headless.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using shell::Json;

// Sends one command as if from the overlay window and returns its answer. These commands all
// answer before the call returns, so a missing answer is reported as a failure with the text "no
// answer".
shell::Result<shell::OJson> call(shell::AppHandle& app, std::string cmd, Json payload) {
    std::optional<shell::Result<shell::OJson>> answer;
    shell::Invocation inv{cmd, shell::Payload{std::move(payload)}, "overlay",
                          shell::Responder([&](shell::Result<shell::OJson> r) { answer = std::move(r); })};
    EXPECT_TRUE(quorvel::handle_command(inv, app, quorvel::desktop_platform())) << cmd;
    EXPECT_TRUE(answer.has_value()) << cmd << " answers at once";
    return answer ? std::move(*answer) : shell::Result<shell::OJson>(shell::err("no answer"));
}

TEST(AudioCommands, ReadTheirValuesInOrderAndRejectBeforeQueuing) {
    shell::HeadlessApp app{test_support::fresh_dir("audio-commands")};
    // No controllers yet: the registry's text, after the arguments were read.
    struct Case {
        std::string cmd;
        Json payload;
        std::string error;
    };
    // This is the registry's error for a command whose controller was never managed; {} is
    // replaced with the command name.
    const std::string unmanaged =
        "state not managed for field `ctrl` on command `{}`. You must call `.manage()` before using this command";
    const auto missing = [&](const std::string& cmd) {
        std::string t = unmanaged;
        t.replace(t.find("{}"), 2, cmd);
        return t;
    };
    // Arguments are read before the controller is looked up. A wrong type for deviceId or wanted
    // gives its own error, while an absent or null deviceId passes and then fails on the missing
    // controller.
    const Case cases[] = {
        {"start_mic", Json{{"deviceId", 7}},
         "invalid args `deviceId` for command `start_mic`: invalid type: integer `7`, expected a string"},
        {"start_mic", Json::object(), missing("start_mic")},
        {"start_mic", Json{{"deviceId", nullptr}}, missing("start_mic")},
        {"stop_mic", Json::object(), missing("stop_mic")},
        {"pause_mic", Json::object(), missing("pause_mic")},
        {"resume_mic", Json::object(), missing("resume_mic")},
        {"start_system_audio", Json::object(), missing("start_system_audio")},
        {"stop_system_audio", Json::object(), missing("stop_system_audio")},
        {"set_levels_wanted", Json{{"wanted", "yes"}},
         "invalid args `wanted` for command `set_levels_wanted`: invalid type: string \"yes\", expected a boolean"},
        {"set_levels_wanted", Json{{"wanted", true}}, missing("set_levels_wanted")},
    };
    for (const auto& c : cases) {
        auto r = call(app, c.cmd, c.payload);
        ASSERT_FALSE(r.ok()) << c.cmd;
        EXPECT_EQ(r.error(), c.error) << c.cmd;
    }
    // No rejection emits an event.
    EXPECT_TRUE(app.events().empty());

    // With a controller whose thread is gone: the body's own text, nothing emitted.
    auto [tx, rx] = shell::unbounded_channel<quorvel::audio::AudioCommand>();
    { auto gone = std::move(rx); }
    app.state().manage(quorvel::audio::AudioController{tx});
    // The ctrl key in the payload does not replace the managed controller: the send still goes to
    // the closed channel.
    auto r = call(app, "start_mic", Json{{"deviceId", "x"}, {"ctrl", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "audio thread disconnected: sending on a closed channel");
    EXPECT_TRUE(app.events().empty());
}

}  // namespace

namespace {

// The window's document went while a session ran: nothing may go on capturing or streaming for a page that no
// longer shows it. Other window events leave the session alone.
TEST(AudioCommands, ADocumentThatGoesStopsBothCapturesAndEndsTheSpeechLink) {
    shell::HeadlessApp app{test_support::fresh_dir("document-gone")};
    // The test keeps the receiving ends itself, so it can read which commands a window event
    // queues.
    auto [mic_tx, mic_rx] = shell::unbounded_channel<quorvel::audio::AudioCommand>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<quorvel::system_audio::SystemAudioCommand>();
    auto [pcm_tx, pcm_rx] = shell::unbounded_channel<quorvel::PcmBlock>();
    app.state().manage(quorvel::audio::AudioController{mic_tx});
    app.state().manage(quorvel::system_audio::SystemAudioController{sys_tx});
    quorvel::deepgram::DeepgramController link{pcm_tx, std::make_shared<quorvel::deepgram::TokenSlot>(),
                                               shell::Notify{}};
    link.set_token("speech-token");
    app.state().manage(link);
    auto window = app.add_window("overlay");

    // Resizing and moving must queue nothing and leave the speech token in place.
    for (const char* other : {"resized", "moved"}) quorvel::on_window_event(*window, other, app);
    EXPECT_EQ(mic_rx.size(), 0u);
    EXPECT_EQ(sys_rx.size(), 0u);
    EXPECT_EQ(link.token->token, std::optional<std::string>("speech-token"));

    // When the document goes, a stop is queued on each capture channel, the speech token is
    // cleared, and off states are emitted for mic and then system.
    quorvel::on_window_event(*window, "document-gone", app);
    quorvel::audio::AudioCommand mic;
    ASSERT_EQ(mic_rx.try_recv(mic), decltype(mic_rx)::TryStatus::value);
    EXPECT_TRUE(std::holds_alternative<quorvel::audio::StopCommand>(mic));
    quorvel::system_audio::SystemAudioCommand sys;
    ASSERT_EQ(sys_rx.try_recv(sys), decltype(sys_rx)::TryStatus::value);
    EXPECT_TRUE(std::holds_alternative<quorvel::system_audio::StopCommand>(sys));
    EXPECT_EQ(link.token->token, std::nullopt);
    std::vector<shell::OJson> states;
    for (const auto& e : app.events_named("recording-state")) states.push_back(e.payload);
    EXPECT_EQ(states, (std::vector<shell::OJson>{{{"source", "mic"}, {"state", "off"}},
                                                 {{"source", "system"}, {"state", "off"}}}));
}

}  // namespace

namespace {

// The page says when a meter shows levels; the core sends them only then.
TEST(AudioCommands, SetLevelsWantedStartsAndStopsTheLevelEvents) {
    shell::HeadlessApp app{test_support::fresh_dir("levels-wanted")};
    // The feed sends level events to the app only while set_levels_wanted is true.
    auto feed = std::make_shared<quorvel::capture::LevelFeed>(app);
    app.state().manage(quorvel::capture::Meters{feed});
    feed->post("mic", 0.5f, 48000);
    EXPECT_TRUE(app.events().empty()) << "nothing is sent before the page asks";
    for (const bool wanted : {true, false}) {
        // Each toggle answers null; one post afterwards then shows whether levels flow.
        auto r = call(app, "set_levels_wanted", Json{{"wanted", wanted}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->dump(), "null");
        const std::size_t before = app.events().size();
        feed->post("system", 0.25f, 48000);
        // The first level after a quiet spell goes at once, so none now means none at all.
        EXPECT_EQ(app.events().size(), before + (wanted ? 1 : 0)) << wanted;
    }
}

}  // namespace
