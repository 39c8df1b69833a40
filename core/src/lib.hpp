// Process entry, the one-time wiring of the core, and the registry of the commands the page may call.
#pragma once

#include "../shell/app.hpp"
#include "../shell/ipc.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What a build for tests changes about the process; the shipped executable passes nothing.
struct RunOptions {
    std::string listen_endpoint;  // the speech service's listen URL; empty = the built-in one
};

// Hands the main thread to the window event loop; never returns.
[[noreturn]] void run(RunOptions options = {});

// Loads the first `.env` found in `start` or one of its parents into the process environment. Variables already
// set keep their value; a malformed line ends the loading there. Every outcome is ignored by the caller.
void load_dotenv(const std::filesystem::path& start);

// The setup step: registers the shared state, starts the workers and prints the ready line.
void setup(shell::AppHandle& app);

// The command handler: true when `inv.command` is one of the registered names (and then it answers).
bool handle_command(shell::Invocation& inv, shell::AppHandle& app);

// A close request on any window ends the process with status 0.
void on_window_event(shell::Window& window, const std::string& event, shell::AppHandle& app);

// Looks a registered controller up for `command`; the rejection text when it is not registered.
template <class T>
shell::Result<T*> managed(shell::AppHandle& app, std::string_view command) {
    if (T* v = app.state().try_get<T>()) return v;
    return shell::err(shell::state_not_managed("ctrl", command));
}

}  // namespace quorvel
