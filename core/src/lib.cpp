#include "lib.hpp"

#include "app_config.hpp"
#include "backend.hpp"
#include "audio.hpp"
#include "deepgram.hpp"
#include "mixer.hpp"
#include "nudges.hpp"
#include "permissions.hpp"
#include "protection.hpp"
#include "recap.hpp"
#include "screen_analyze.hpp"
#include "settings.hpp"
#include "system_audio.hpp"

#include "../shell/assets.hpp"
#include "../shell/capability.hpp"
#include "../shell/gtk_app.hpp"
#include "../shell/plugins.hpp"

#include <openssl/ssl.h>
#include <pthread.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <variant>

namespace quorvel {

using shell::AppHandle;
using shell::Invocation;
using shell::OJson;
using shell::Payload;
using shell::Result;
using Reply = Result<OJson>;

// ---------------------------------------------------------------------------------------------------------------
// .env

namespace {

bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// One line of a .env file. Returns false when the line is malformed; `key` stays empty for blank and comment lines.
bool parse_env_line(std::string line, std::string& key, std::string& value) {
    key.clear();
    value.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') return true;
    if (line.compare(i, 7, "export ") == 0) i = line.find_first_not_of(" \t", i + 7);
    size_t k = i;
    while (k < line.size() && is_key_char(line[k])) ++k;
    if (k == i) return false;
    key = line.substr(i, k - i);
    size_t eq = line.find_first_not_of(" \t", k);
    if (eq == std::string::npos || line[eq] != '=') return false;
    size_t v = line.find_first_not_of(" \t", eq + 1);
    if (v == std::string::npos) return true;  // KEY= means empty
    const char q = line[v];
    if (q == '"' || q == '\'') {
        size_t end = v + 1;
        std::string out;
        for (; end < line.size() && line[end] != q; ++end) {
            if (q == '"' && line[end] == '\\' && end + 1 < line.size()) {
                const char n = line[++end];
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else {
                out += line[end];
            }
        }
        if (end >= line.size()) return false;  // unterminated quote
        size_t rest = line.find_first_not_of(" \t", end + 1);
        if (rest != std::string::npos && line[rest] != '#') return false;
        value = std::move(out);
        return true;
    }
    size_t end = line.find(" #", v);
    value = line.substr(v, end == std::string::npos ? std::string::npos : end - v);
    value.erase(value.find_last_not_of(" \t") + 1);
    return true;
}

}  // namespace

void load_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(start, ec);
    if (ec) return;
    for (;;) {
        const auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) {
            std::ifstream in(candidate);
            std::string line, key, value;
            while (std::getline(in, line)) {
                if (!parse_env_line(line, key, value)) return;
                if (!key.empty()) ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
            }
            return;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) return;
        dir = dir.parent_path();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

namespace {

using AtOnceBody = Reply (*)(const Payload&, AppHandle&, const Platform&);
using TaskBody = shell::Task<Reply> (*)(Payload, AppHandle&, Platform);

struct Command {
    std::string_view name;
    std::variant<AtOnceBody, TaskBody> body;
};

Reply quit_app(const Payload&, AppHandle& app, const Platform&) {
    app.request_exit(0);
    return OJson(nullptr);
}

Reply show_overlay(const Payload&, AppHandle& app, const Platform& platform) {
    if (auto r = protection::show_overlay(app, *platform.capture_protection); !r) return shell::err(r.error());
    return OJson(nullptr);
}

Reply set_demo_visibility(const Payload& p, AppHandle& app, const Platform& platform) {
    auto visible = shell::required_bool(p, "set_demo_visibility", "visible");
    if (!visible) return shell::err(visible.error());
    if (auto r = protection::set_demo_visibility(app, *platform.capture_protection, *visible); !r) return shell::err(r.error());
    return OJson(nullptr);
}

Reply screen_protection_status(const Payload&, AppHandle& app, const Platform& platform) {
    return protection::to_json(protection::status(app, *platform.capture_protection));
}

Reply get_settings(const Payload&, AppHandle& app, const Platform&) { return settings::get_settings(app); }

Reply save_settings(const Payload& p, AppHandle& app, const Platform&) {
    auto value = shell::required_value(p, "save_settings", "settings");
    if (!value) return shell::err(value.error());
    auto s = settings::read_settings_value(*value);
    if (!s) return shell::err(shell::invalid_args("settings", "save_settings", s.error()));
    return settings::save_settings(app, *s);
}

// Audio capture and the permission prompts: arguments in the registry's order, then the module's body.
Reply null_or_error(const shell::Result<void>& r) {
    if (!r) return shell::err(r.error());
    return OJson(nullptr);
}

Reply start_mic(const Payload& p, AppHandle& app, const Platform&) {
    auto device = shell::optional_text(p, "start_mic", "deviceId");
    if (!device) return shell::err(device.error());
    auto ctrl = managed<audio::AudioController>(app, "start_mic");
    if (!ctrl) return shell::err(ctrl.error());
    return null_or_error(audio::start_mic(**ctrl, app, std::move(*device)));
}

Reply stop_mic(const Payload&, AppHandle& app, const Platform&) {
    auto ctrl = managed<audio::AudioController>(app, "stop_mic");
    if (!ctrl) return shell::err(ctrl.error());
    return null_or_error(audio::stop_mic(**ctrl, app));
}

Reply pause_mic(const Payload&, AppHandle& app, const Platform&) {
    auto ctrl = managed<audio::AudioController>(app, "pause_mic");
    if (!ctrl) return shell::err(ctrl.error());
    return null_or_error(audio::pause_mic(**ctrl));
}

Reply resume_mic(const Payload&, AppHandle& app, const Platform&) {
    auto ctrl = managed<audio::AudioController>(app, "resume_mic");
    if (!ctrl) return shell::err(ctrl.error());
    return null_or_error(audio::resume_mic(**ctrl));
}

Reply enumerate_audio_devices(const Payload&, AppHandle&, const Platform& platform) {
    auto list = audio::enumerate_audio_devices(*platform.audio);
    if (!list) return shell::err(list.error());
    OJson out = OJson::array();
    for (const auto& d : *list) out.push_back(audio::to_json(d));
    return out;
}

Reply start_system_audio(const Payload&, AppHandle& app, const Platform&) {
    auto ctrl = managed<system_audio::SystemAudioController>(app, "start_system_audio");
    if (!ctrl) return shell::err(ctrl.error());
    return null_or_error(system_audio::start_system_audio(**ctrl, app));
}

Reply stop_system_audio(const Payload&, AppHandle& app, const Platform&) {
    auto ctrl = managed<system_audio::SystemAudioController>(app, "stop_system_audio");
    if (!ctrl) return shell::err(ctrl.error());
    return null_or_error(system_audio::stop_system_audio(**ctrl, app));
}

Reply request_permissions(const Payload&, AppHandle&, const Platform& platform) {
    permissions::request_permissions(*platform.capture_access, *platform.audio);
    return OJson(nullptr);
}

Reply is_deepgram_configured(const Payload&, AppHandle& app, const Platform&) {
    return OJson(app.state().try_get<deepgram::DeepgramController>() != nullptr);
}

shell::Task<Reply> replay_wav(Payload p, AppHandle& app, Platform) {
    auto path = shell::required_text(p, "replay_wav", "path");
    if (!path) co_return shell::err(path.error());
    auto r = co_await deepgram::replay_wav(app, std::move(*path));
    if (!r) co_return shell::err(r.error());
    co_return OJson(*r);
}

// Service client and assistant features: arguments in the registry's order, then the module's body.
shell::Task<Reply> backend_register(Payload p, AppHandle& app, Platform) {
    auto device_id = shell::required_text(p, "backend_register", "deviceId");
    if (!device_id) co_return shell::err(device_id.error());
    auto r = co_await backend::backend_register(app, std::move(*device_id));
    if (!r) co_return shell::err(r.error());
    co_return OJson(nullptr);
}

shell::Task<Reply> backend_session_start(Payload, AppHandle& app, Platform) {
    auto r = co_await backend::backend_session_start(app);
    if (!r) co_return shell::err(r.error());
    co_return backend::to_json(*r);
}

shell::Task<Reply> backend_session_end(Payload, AppHandle& app, Platform) {
    auto r = co_await backend::backend_session_end(app);
    if (!r) co_return shell::err(r.error());
    co_return OJson(nullptr);
}

shell::Task<Reply> request_nudges(Payload p, AppHandle& app, Platform) {
    auto window = shell::required_text(p, "request_nudges", "window");
    if (!window) co_return shell::err(window.error());
    auto profile = shell::optional_text(p, "request_nudges", "profile");
    if (!profile) co_return shell::err(profile.error());
    auto meeting_type = shell::optional_text(p, "request_nudges", "meetingType");
    if (!meeting_type) co_return shell::err(meeting_type.error());
    auto r = co_await nudges::request_nudges(app, std::move(*window), std::move(*profile), std::move(*meeting_type));
    if (!r) co_return shell::err(r.error());
    co_return nudges::to_json(*r);
}

shell::Task<Reply> request_recap(Payload p, AppHandle& app, Platform) {
    auto transcript = shell::required_text(p, "request_recap", "transcript");
    if (!transcript) co_return shell::err(transcript.error());
    auto r = co_await recap::request_recap(app, std::move(*transcript));
    if (!r) co_return shell::err(r.error());
    co_return recap::to_json(*r);
}

shell::Task<Reply> capture_and_analyze_screen(Payload p, AppHandle& app, Platform platform) {
    auto profile = shell::optional_text(p, "capture_and_analyze_screen", "profile");
    if (!profile) co_return shell::err(profile.error());
    auto hint = shell::optional_text(p, "capture_and_analyze_screen", "hint");
    if (!hint) co_return shell::err(hint.error());
    auto r = co_await screen_analyze::capture_and_analyze_screen(app, platform.displays, platform.screenshot_tool,
                                                                std::move(*profile), std::move(*hint));
    if (!r) co_return shell::err(r.error());
    co_return screen_analyze::to_json(*r);
}

// The registry: exact names, fixed when the handler is installed.
const std::array kCommands{
    Command{"quit_app", AtOnceBody{quit_app}},
    Command{"is_deepgram_configured", AtOnceBody{is_deepgram_configured}},
    Command{"replay_wav", TaskBody{replay_wav}},
    Command{"show_overlay", AtOnceBody{show_overlay}},
    Command{"set_demo_visibility", AtOnceBody{set_demo_visibility}},
    Command{"screen_protection_status", AtOnceBody{screen_protection_status}},
    Command{"get_settings", AtOnceBody{get_settings}},
    Command{"save_settings", AtOnceBody{save_settings}},
    Command{"request_recap", TaskBody{request_recap}},
    Command{"request_nudges", TaskBody{request_nudges}},
    Command{"backend_register", TaskBody{backend_register}},
    Command{"backend_session_end", TaskBody{backend_session_end}},
    Command{"backend_session_start", TaskBody{backend_session_start}},
    Command{"capture_and_analyze_screen", TaskBody{capture_and_analyze_screen}},
    Command{"stop_mic", AtOnceBody{stop_mic}},
    Command{"start_mic", AtOnceBody{start_mic}},
    Command{"pause_mic", AtOnceBody{pause_mic}},
    Command{"resume_mic", AtOnceBody{resume_mic}},
    Command{"stop_system_audio", AtOnceBody{stop_system_audio}},
    Command{"start_system_audio", AtOnceBody{start_system_audio}},
    Command{"request_permissions", AtOnceBody{request_permissions}},
    Command{"enumerate_audio_devices", AtOnceBody{enumerate_audio_devices}},
};

shell::Task<void> run_task(TaskBody body, Invocation inv, AppHandle& app, Platform platform) {
    Reply r = co_await body(std::move(inv.payload), app, std::move(platform));
    inv.responder.answer(std::move(r));
}

}  // namespace

bool handle_command(Invocation& inv, AppHandle& app, const Platform& platform) {
    for (const auto& c : kCommands) {
        if (c.name != inv.command) continue;
        if (const auto* at_once = std::get_if<AtOnceBody>(&c.body)) {
            inv.responder.answer((*at_once)(inv.payload, app, platform));
        } else {
            app.runtime().spawn(run_task(std::get<TaskBody>(c.body), std::move(inv), app, platform));
        }
        return true;
    }
    return false;
}

shell::CommandHandler command_handler(Platform platform) {
    return [platform = std::move(platform)](Invocation& inv, AppHandle& app) { return handle_command(inv, app, platform); };
}

void on_window_event(shell::Window&, const std::string& event, AppHandle& app) {
    if (event == "close-requested") app.request_exit(0);
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up

namespace {
RunOptions g_options;  // set once by run() before the event loop starts
}  // namespace

void setup(AppHandle& app, const Platform& platform) {
    // In this order: SessionState, the protection flags, AudioController, SystemAudioController, the transcription
    // task (DeepgramController), the mixer task (MixerController), then DeepgramController and MixerController are
    // registered.
    app.state().manage(backend::SessionState{});
    protection::apply(app, *platform.capture_protection);
    app.state().manage(audio::AudioController::spawn(app, platform.audio));
    app.state().manage(system_audio::SystemAudioController::spawn(app, platform.screen_capture));
    deepgram::LinkOptions link;
    link.endpoint = g_options.listen_endpoint;
    auto transcription = deepgram::DeepgramController::spawn(app, std::move(link));
    auto mixing = mixer::MixerController::spawn(app, transcription);
    app.state().manage(transcription);
    app.state().manage(mixing);
    std::cout << "Deepgram bridge spawned (idle until a session token arrives). Mixer ready." << std::endl;
}

Platform desktop_platform() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return Platform{
        .audio = platform::default_host(),
        .screen_capture = platform::default_screen_capture(),
        .capture_access = platform::default_screen_capture_access(),
        .capture_protection = platform::desktop_capture_protection(),
        .displays = platform::x11_displays(),
        .screenshot_tool = (ec ? std::filesystem::path() : exe.parent_path()) / "screencapture",
    };
}

namespace {

struct Context {
    shell::AppConfig config;
    shell::Capability capability;
};

// Builds the configuration on a thread with an 8 MiB stack, as the context build needs a deep stack.
Context build_context() {
    struct Job {
        Context ctx;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t tid;
    const int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            pthread_setname_np(pthread_self(), "build-context");
            auto* j = static_cast<Job*>(p);
            try {
                j->ctx.config = app_config();
                auto cap = shell::parse_capability(j->ctx.config.capability_json);
                if (!cap) {
                    j->error = cap.error();
                } else {
                    j->ctx.capability = std::move(cap).value();
                }
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
        std::abort();
    }
    pthread_join(tid, nullptr);
    if (!job.error.empty()) {
        std::cerr << "creating the generated application context panicked: " << job.error << std::endl;
        std::exit(101);
    }
    return std::move(job.ctx);
}

}  // namespace

void run(RunOptions options) {
    g_options = std::move(options);
    std::error_code ec;
    load_dotenv(std::filesystem::current_path(ec));

    // One TLS library for every client of the process; initialising it twice is harmless.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    // Plug-ins, in this order: URL opener, window state, global shortcuts, SQL, dialogs, file system, updater,
    // process control.
    shell::Builder builder;
    // The dialogs add the paths the user picks to the file scope that file access and the opener check.
    auto files = std::make_shared<shell::FileScope>();
    builder.plugin(shell::opener_plugin(files))
        .plugin(shell::window_state_plugin())
        .plugin(shell::global_shortcut_plugin())
        .plugin(shell::sql_plugin())
        .plugin(shell::dialog_plugin(files))
        .plugin(shell::fs_plugin(files))
        .plugin(shell::updater_plugin())
        .plugin(shell::process_plugin());
    // The platform objects every module uses, made once here and handed to the setup step and the commands.
    Platform platform = desktop_platform();
    builder.setup([platform](AppHandle& app) { setup(app, platform); })
        .invoke_handler(command_handler(platform))
        .on_window_event(on_window_event);

    Context ctx = build_context();
    builder.run(std::move(ctx.config), std::move(ctx.capability), shell::embedded_assets());
}

}  // namespace quorvel
