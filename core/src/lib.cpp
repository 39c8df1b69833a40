#include "lib.hpp"

#include "app_config.hpp"
#include "audio.hpp"
#include "backend.hpp"
#include "deepgram.hpp"
#include "dotenv.hpp"
#include "mixer.hpp"
#include "nudges.hpp"
#include "permissions.hpp"
#include "protection.hpp"
#include "recap.hpp"
#include "replay.hpp"
#include "screen_analyze.hpp"
#include "settings.hpp"
#include "system_audio.hpp"

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/tls.hpp"
#include "shell/assets.hpp"
#include "shell/capability.hpp"
#include "shell/gtk_app.hpp"
#include "shell/plugins.hpp"

#include <array>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvel {

using shell::AppHandle;
using shell::Invocation;
using shell::OJson;
using shell::Payload;
using shell::Result;
using Reply = Result<OJson>;

// ---------------------------------------------------------------------------------------------------------------
// Commands

namespace {

// One call as its arguments are read and its body runs: the payload, the registered name it came in under, the
// application and the platform the handler was installed with.
struct CommandCall {
    const Payload& payload;
    std::string_view command;
    AppHandle& app;
    const Platform& platform;
};

// Argument readers, one per kind. Each yields its value or the registry's rejection text for the call's command.
struct RequiredText {
    std::string_view key;
    Result<std::string> read(const CommandCall& c) const { return shell::required_text(c.payload, c.command, key); }
};
struct OptionalText {
    std::string_view key;
    Result<std::optional<std::string>> read(const CommandCall& c) const {
        return shell::optional_text(c.payload, c.command, key);
    }
};
struct RequiredBool {
    std::string_view key;
    Result<bool> read(const CommandCall& c) const { return shell::required_bool(c.payload, c.command, key); }
};
// A `Settings` as the settings file's reading rules accept it.
struct SettingsRecord {
    std::string_view key;
    Result<settings::Settings> read(const CommandCall& c) const {
        auto value = shell::required_value(c.payload, c.command, key);
        if (!value) return shell::err(value.error());
        auto s = settings::read_settings_value(*value);
        if (!s) return shell::err(shell::invalid_args(key, c.command, s.error()));
        return s;
    }
};
// An injected controller: never read from the payload, rejected when it is not registered.
template <class T>
struct Controller {
    Result<T*> read(const CommandCall& c) const { return managed<T>(c.app, c.command); }
};

template <class Reader>
using ReadValue =
    std::remove_cvref_t<decltype(*std::declval<const Reader&>().read(std::declval<const CommandCall&>()))>;

// Reads the arguments in their declared order; the first that cannot be read ends the reading with its text.
template <class... Readers>
Result<std::tuple<ReadValue<Readers>...>> read_arguments(const CommandCall& c, const std::tuple<Readers...>& readers) {
    std::optional<shell::Error> failed;
    std::tuple<std::optional<ReadValue<Readers>>...> got;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (..., [&] {
            if (failed) return;
            auto r = std::get<I>(readers).read(c);
            if (r) std::get<I>(got).emplace(std::move(*r));
            else failed = shell::err(r.error());
        }());
    }
    (std::index_sequence_for<Readers...>{});
    if (failed) return std::move(*failed);
    return std::apply([](auto&... v) { return std::tuple<ReadValue<Readers>...>{std::move(*v)...}; }, got);
}

// A body's outcome as the reply: no value is null, a record its JSON; an error text passes unchanged.
template <class T>
OJson reply_value(const T& v) {
    if constexpr (std::is_constructible_v<OJson, const T&>) return OJson(v);
    else return to_json(v);
}
Reply to_reply(Reply r) { return r; }
Reply to_reply(const Result<void>& r) {
    if (!r) return shell::err(r.error());
    return OJson(nullptr);
}
template <class T>
Reply to_reply(const Result<T>& r) {
    if (!r) return shell::err(r.error());
    return reply_value(*r);
}

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<shell::Task<T>> : std::true_type {};

// Modes: `AtOnce` bodies run on the calling thread and answer before the handler returns; `AsTask` bodies run as
// a task on the runtime, which reads the arguments, runs the body to its end and answers.
struct AtOnce {};
struct AsTask {};

template <class... Readers>
std::tuple<Readers...> args(Readers... readers) {
    return {std::move(readers)...};
}

template <class Readers, class Body>
shell::Task<void> run_task(Invocation inv, std::string_view command, AppHandle& app, Platform platform, Readers readers,
                           Body body) {
    const CommandCall call{inv.payload, command, app, platform};
    auto values = read_arguments(call, readers);
    if (!values) {
        inv.responder.answer(shell::err(values.error()));
        co_return;
    }
    // Named rather than a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto task = std::apply([&](auto&... v) { return body(call, std::move(v)...); }, *values);
    auto result = co_await std::move(task);
    inv.responder.answer(to_reply(result));
}

// One row of the registry: the exact name, the mode, the arguments in reading order and the body, which gets the
// call and the values read.
struct Command {
    template <class... Readers, class Body>
    Command(std::string_view name, AtOnce, std::tuple<Readers...> readers, Body body) : name(name) {
        dispatch = [name, readers, body](Invocation& inv, AppHandle& app, const Platform& platform) {
            const CommandCall call{inv.payload, name, app, platform};
            auto values = read_arguments(call, readers);
            if (!values) return inv.responder.answer(shell::err(values.error()));
            auto out = std::apply([&](auto&... v) { return body(call, std::move(v)...); }, *values);
            static_assert(!IsTask<decltype(out)>::value, "a body that returns a task runs AsTask");
            inv.responder.answer(to_reply(std::move(out)));
        };
    }
    template <class... Readers, class Body>
    Command(std::string_view name, AsTask, std::tuple<Readers...> readers, Body body) : name(name) {
        dispatch = [name, readers, body](Invocation& inv, AppHandle& app, const Platform& platform) {
            app.runtime().spawn(run_task(std::move(inv), name, app, platform, readers, body));
        };
    }

    std::string_view name;
    std::function<void(Invocation&, AppHandle&, const Platform&)> dispatch;
};

using audio::AudioController;
using system_audio::SystemAudioController;

// The registry: exact names, fixed when the handler is installed.
const std::array kCommands{
    Command{"quit_app", AtOnce{}, args(),
            [](const CommandCall& c) {
                c.app.request_exit(0);
                return OJson(nullptr);
            }},
    Command{
        "is_deepgram_configured", AtOnce{}, args(),
        [](const CommandCall& c) { return OJson(c.app.state().try_get<deepgram::DeepgramController>() != nullptr); }},
    Command{"replay_wav", AsTask{}, args(RequiredText{"path"}),
            [](const CommandCall& c, std::string path) { return deepgram::replay_wav(c.app, std::move(path)); }},
    Command{"show_overlay", AtOnce{}, args(),
            [](const CommandCall& c) { return protection::show_overlay(c.app, *c.platform.capture_protection); }},
    Command{"set_demo_visibility", AtOnce{}, args(RequiredBool{"visible"}),
            [](const CommandCall& c, bool visible) {
                return protection::set_demo_visibility(c.app, *c.platform.capture_protection, visible);
            }},
    Command{"screen_protection_status", AtOnce{}, args(),
            [](const CommandCall& c) {
                return protection::to_json(protection::status(c.app, *c.platform.capture_protection));
            }},
    Command{"get_settings", AtOnce{}, args(), [](const CommandCall& c) { return settings::get_settings(c.app); }},
    Command{"save_settings", AtOnce{}, args(SettingsRecord{"settings"}),
            [](const CommandCall& c, settings::Settings s) { return settings::save_settings(c.app, s); }},
    Command{"request_recap", AsTask{}, args(RequiredText{"transcript"}),
            [](const CommandCall& c, std::string transcript) {
                return recap::request_recap(c.app, *c.platform.secret_store, std::move(transcript));
            }},
    Command{"request_nudges", AsTask{},
            args(RequiredText{"window"}, OptionalText{"profile"}, OptionalText{"meetingType"}),
            [](const CommandCall& c, std::string window, std::optional<std::string> profile,
               std::optional<std::string> meeting_type) {
                return nudges::request_nudges(c.app, *c.platform.secret_store, std::move(window), std::move(profile),
                                              std::move(meeting_type));
            }},
    Command{"backend_register", AsTask{}, args(RequiredText{"deviceId"}),
            [](const CommandCall& c, std::string device_id) {
                return backend::backend_register(c.app, *c.platform.secret_store, std::move(device_id));
            }},
    Command{"backend_session_end", AsTask{}, args(OptionalText{"sessionId"}),
            [](const CommandCall& c, std::optional<std::string> session_id) {
                return backend::backend_session_end(c.app, *c.platform.secret_store, std::move(session_id));
            }},
    Command{"backend_session_start", AsTask{}, args(),
            [](const CommandCall& c) { return backend::backend_session_start(c.app, *c.platform.secret_store); }},
    Command{"capture_and_analyze_screen", AsTask{}, args(OptionalText{"profile"}, OptionalText{"hint"}),
            [](const CommandCall& c, std::optional<std::string> profile, std::optional<std::string> hint) {
                return screen_analyze::capture_and_analyze_screen(
                    c.app, *c.platform.secret_store, c.platform.displays, c.platform.screenshot_tool,
                    c.platform.screenshot_portal, std::move(profile), std::move(hint));
            }},
    Command{"stop_mic", AtOnce{}, args(Controller<AudioController>{}),
            [](const CommandCall& c, AudioController* ctrl) { return audio::stop_mic(*ctrl, c.app); }},
    Command{"start_mic", AtOnce{}, args(OptionalText{"deviceId"}, Controller<AudioController>{}),
            [](const CommandCall& c, std::optional<std::string> device, AudioController* ctrl) {
                return audio::start_mic(*ctrl, c.app, std::move(device));
            }},
    Command{"pause_mic", AtOnce{}, args(Controller<AudioController>{}),
            [](const CommandCall&, AudioController* ctrl) { return audio::pause_mic(*ctrl); }},
    Command{"resume_mic", AtOnce{}, args(Controller<AudioController>{}),
            [](const CommandCall&, AudioController* ctrl) { return audio::resume_mic(*ctrl); }},
    Command{"stop_system_audio", AtOnce{}, args(Controller<SystemAudioController>{}),
            [](const CommandCall& c, SystemAudioController* ctrl) {
                return system_audio::stop_system_audio(*ctrl, c.app);
            }},
    Command{"start_system_audio", AtOnce{}, args(Controller<SystemAudioController>{}),
            [](const CommandCall& c, SystemAudioController* ctrl) {
                return system_audio::start_system_audio(*ctrl, c.app);
            }},
    Command{"set_levels_wanted", AtOnce{}, args(RequiredBool{"wanted"}, Controller<capture::Meters>{}),
            [](const CommandCall&, bool wanted, capture::Meters* meters) {
                meters->feed->set_wanted(wanted);
                return OJson(nullptr);
            }},
    Command{"request_permissions", AtOnce{}, args(),
            [](const CommandCall& c) {
                permissions::request_permissions(*c.platform.capture_access, *c.platform.audio);
                return OJson(nullptr);
            }},
    Command{"enumerate_audio_devices", AtOnce{}, args(),
            [](const CommandCall& c) -> Reply {
                auto list = audio::enumerate_audio_devices(*c.platform.audio);
                if (!list) return shell::err(list.error());
                OJson out = OJson::array();
                for (const auto& d : *list) out.push_back(audio::to_json(d));
                return out;
            }},
};

}  // namespace

bool handle_command(Invocation& inv, AppHandle& app, const Platform& platform) {
    for (const auto& c : kCommands) {
        if (c.name != inv.command) continue;
        c.dispatch(inv, app, platform);
        return true;
    }
    return false;
}

shell::CommandHandler command_handler(Platform platform) {
    return [platform = std::move(platform)](Invocation& inv, AppHandle& app) {
        return handle_command(inv, app, platform);
    };
}

namespace {

// The window's document went (a reload, another document in the top frame, or its web process ended). The session
// the page was showing went with it, and the next document starts at the home view knowing nothing of it, so
// nothing may go on capturing or streaming where no page shows it: both captures stop and the speech link ends,
// before the next document can send a command. The service session stays open, as after the stop shortcut; the next
// Start ends it.
void end_unseen_session(AppHandle& app) {
    if (auto* mic = app.state().try_get<AudioController>()) {
        if (auto r = audio::stop_mic(*mic, app); !r)
            std::cerr << "[session] stop_mic failed: " << r.error() << std::endl;
    }
    if (auto* sys = app.state().try_get<SystemAudioController>()) {
        if (auto r = system_audio::stop_system_audio(*sys, app); !r)
            std::cerr << "[session] stop_system_audio failed: " << r.error() << std::endl;
    }
    if (auto* link = app.state().try_get<deepgram::DeepgramController>()) link->clear_token();
}

}  // namespace

void on_window_event(shell::Window&, const std::string& event, AppHandle& app) {
    if (event == "close-requested") app.request_exit(0);
    if (event == "document-gone") end_unseen_session(app);
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up

void setup(AppHandle& app, const Platform& platform, const RunOptions& options) {
    // In this order: SessionState, the protection flags, AudioController, SystemAudioController, the transcription
    // task (DeepgramController), the mixer task (MixerController), then DeepgramController and MixerController are
    // registered.
    app.state().manage(backend::SessionState{});
    protection::apply(app, *platform.capture_protection);
    app.state().manage(capture::Meters{std::make_shared<capture::LevelFeed>(app)});
    app.state().manage(audio::AudioController::spawn(app, platform.audio));
    app.state().manage(system_audio::SystemAudioController::spawn(app, platform.audio));
    deepgram::LinkOptions link;
    link.endpoint = options.listen_endpoint;
    auto transcription = deepgram::DeepgramController::spawn(app, std::move(link));
    auto mixing = mixer::MixerController::spawn(app, transcription.audio_tx);
    app.state().manage(transcription);
    app.state().manage(mixing);
    if (!options.service_base.empty()) app.state().manage(settings::DefaultService{options.service_base});
    std::cout << "Deepgram bridge spawned (idle until a session token arrives). Mixer ready." << std::endl;
}

Platform desktop_platform() {
    const std::filesystem::path exe = platform::executable_path();
    return Platform{
        .audio = platform::default_audio_capture(),
        .capture_access = platform::default_screen_capture_access(),
        .capture_protection = platform::desktop_capture_protection(),
        .displays = platform::x11_displays(),
        .secret_store = platform::secret_service_store(settings::device_token_item()),
        .screenshot_tool = exe.parent_path() / "screencapture",
        .screenshot_portal = platform::desktop_screenshot_portal(),
    };
}

namespace {

struct Context {
    shell::AppConfig config;
    shell::Capability capability;
};

// Builds the configuration on a thread with an 8 MiB stack, as the context build needs a deep stack.
Context build_context() {
    Context ctx;
    std::string error;
    auto made = platform::run_with_stack(8 * 1024 * 1024, "build-context", [&] {
        try {
            ctx.config = app_config();
            auto cap = shell::parse_capability(ctx.config.capability_json);
            if (!cap) {
                error = cap.error();
            } else {
                ctx.capability = std::move(cap).value();
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!made) {
        std::cerr << "unable to create thread with 8MiB stack: " << made.error() << std::endl;
        std::abort();
    }
    if (!error.empty()) {
        std::cerr << "creating the generated application context panicked: " << error << std::endl;
        std::exit(101);
    }
    return ctx;
}

}  // namespace

void run(RunOptions options) {
    // The device token and the speech token pass through this process: no core file and no other process of the
    // user may read them out of its memory. First, before anything is read.
    if (auto kept = platform::keep_memory_private(); !kept)
        std::cerr << "could not keep the process's memory private: " << kept.error() << std::endl;
    std::error_code ec;
    load_dotenv(std::filesystem::current_path(ec));

    platform::init_tls();

    // Plug-ins, in this order: URL opener, window state, global shortcuts, SQL, dialogs, file system, updater,
    // process control.
    // The platform objects every module uses, made once here and handed to the plug-ins, the setup step and the
    // commands.
    Platform platform = desktop_platform();
    shell::Builder builder;
    // The dialogs add the paths the user picks to the file scope that file access and the opener check.
    auto files = std::make_shared<shell::FileScope>();
    builder.plugin(shell::opener_plugin(files))
        .plugin(shell::window_state_plugin(platform.displays))
        .plugin(shell::global_shortcut_plugin())
        .plugin(shell::sql_plugin())
        .plugin(shell::dialog_plugin(files))
        .plugin(shell::fs_plugin(files))
        .plugin(shell::updater_plugin())
        .plugin(shell::process_plugin());
    const std::string update_endpoint = options.update_endpoint;
    // replay_wav reads recordings within the same file scope.
    builder
        .setup([platform, files, options = std::move(options)](AppHandle& app) {
            app.state().manage(files);
            setup(app, platform, options);
        })
        .invoke_handler(command_handler(platform))
        .on_window_event(on_window_event);

    Context ctx = build_context();
    if (!update_endpoint.empty()) ctx.config.updater.endpoints = {update_endpoint};
    builder.run(std::move(ctx.config), std::move(ctx.capability), shell::embedded_assets());
}

}  // namespace quorvel
