// Process entry, the one-time wiring of the core, and the registry of the commands the page may call.
#pragma once

#include "platform/audio_capture.hpp"
#include "platform/capture_protection.hpp"
#include "platform/displays.hpp"
#include "platform/screen_capture_access.hpp"
#include "platform/screenshot_portal.hpp"
#include "platform/secret_store.hpp"
#include "shell/app.hpp"
#include "shell/dispatch.hpp"
#include "shell/ipc.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What a build for tests changes about the process; the shipped executable passes nothing.
struct RunOptions {
    std::string listen_endpoint;  // the speech service's listen URL; empty = the built-in one
    std::string update_endpoint;  // the update feed's manifest URL; empty = the built-in one
    std::string service_base;     // the service used when keys.json names none; empty = the built-in one
};

// The platform objects the modules work with, made once by `run()` and handed to the setup step and the command
// handler; nothing else makes one. Kept out of the shared state. Tests build one of fakes. A module may hold a
// reference to one of the objects for the length of a call: the handler keeps its record, and a task its own copy,
// until the call has answered.
struct Platform {
    std::shared_ptr<platform::AudioCapture> audio;                    // the microphones and the system audio
    std::shared_ptr<platform::ScreenCaptureAccess> capture_access;    // the screen-capture prompt
    std::shared_ptr<platform::CaptureProtection> capture_protection;  // keeping windows out of captures
    std::shared_ptr<platform::Displays> displays;                     // display bounds and the pointer
    std::shared_ptr<platform::SecretStore> secret_store;              // the device token
    std::filesystem::path screenshot_tool;                            // takes "-x -t png -D <n> <path>"
    std::shared_ptr<platform::ScreenshotPortal> screenshot_portal;    // screenshots where the tool has no screen
};

// This desktop's objects; the screenshot tool is the one installed beside the running executable, the screenshot
// portal that of the session bus.
Platform desktop_platform();

// Hands the main thread to the window event loop; never returns.
[[noreturn]] void run(RunOptions options = {});

// The setup step: registers the shared state, starts the workers and prints the ready line.
void setup(shell::AppHandle& app, const Platform& platform, const RunOptions& options = {});

// The command handler: true when `inv.command` is one of the registered names (and then it answers).
bool handle_command(shell::Invocation& inv, shell::AppHandle& app, const Platform& platform);
// The handler `run()` installs: `handle_command` with `platform`.
shell::CommandHandler command_handler(Platform platform);

// A close request on any window ends the process with status 0.
void on_window_event(shell::Window& window, const std::string& event, shell::AppHandle& app);

// Looks a registered controller up for `command`; the rejection text when it is not registered.
template <class T>
shell::Result<T*> managed(shell::AppHandle& app, std::string_view command) {
    if (T* v = app.state().try_get<T>()) return v;
    return shell::err(shell::state_not_managed("ctrl", command));
}

}  // namespace quorvel
