// The shell's plug-ins. `run` registers the first eight in its own order; the window, web view, application and
// path families are built in and always present.
#pragma once

#include "plugin.hpp"
#include "scope.hpp"

#include "platform/displays.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace shell {

// The file scope is shared: the dialogs add to it, the file and opener plug-ins check against it.
std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<FileScope> files);
// A saved position is restored only on a monitor that `displays` lists.
std::unique_ptr<Plugin> window_state_plugin(std::shared_ptr<platform::Displays> displays);
std::unique_ptr<Plugin> global_shortcut_plugin();
std::unique_ptr<Plugin> sql_plugin();
std::unique_ptr<Plugin> dialog_plugin(std::shared_ptr<FileScope> files);
// The page gets what it reads as JSON (a file's bytes as a list of numbers, many times the file's size on both
// sides): one read of a file takes at most this much, and a longer file is refused whole.
inline constexpr std::size_t kMaxFileRead = 4 * 1024 * 1024;
std::unique_ptr<Plugin> fs_plugin(std::shared_ptr<FileScope> files);

// Several times the size of the application's executable.
inline constexpr std::size_t kMaxUpdatePackage = 256 * 1024 * 1024;

struct UpdaterOptions {
    // The executable file an update replaces; empty = the running executable.
    std::filesystem::path install_target;
    // The manifest's platform key; empty = "linux-" and the machine name (e.g. "linux-x86_64").
    std::string platform;
    // The largest package the updater takes: a longer download ends with an error and leaves no file behind.
    std::size_t max_package = kMaxUpdatePackage;
};
std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options = {});
std::unique_ptr<Plugin> process_plugin();

std::unique_ptr<Plugin> window_plugin();
std::unique_ptr<Plugin> webview_plugin();
std::unique_ptr<Plugin> app_plugin();
std::unique_ptr<Plugin> path_plugin();

// The shell's own identity, as the application family reports it.
inline constexpr const char* kShellName = "desktop-shell";
inline constexpr const char* kShellVersion = "1.0.0";

}  // namespace shell
