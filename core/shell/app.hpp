// The application handle: what command bodies, workers and plug-ins may ask of the running shell.
// Implemented by the GTK application and by the headless application of the tests.
#pragma once

#include "base/result.hpp"
#include "config.hpp"
#include "json.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "window.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event to every listener of every window. Safe from any thread; a failed emission is dropped.
    virtual void emit(const std::string& event, const OJson& payload) = 0;

    // The window with this label, or nullptr. Use the window on the main thread only.
    virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;

    // Per-user directories named after the application identifier (XDG data and config homes).
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    virtual Result<std::filesystem::path> app_config_dir() = 0;

    // Asks the event loop to end the process with `status`. Safe from any thread.
    virtual void request_exit(int status) = 0;

    // Runs `fn` on the main thread, later. Safe from any thread.
    virtual void run_on_main(std::function<void()> fn) = 0;

    virtual StateRegistry& state() = 0;
    virtual Runtime& runtime() = 0;
    virtual const AppConfig& config() const = 0;
};

}  // namespace shell
