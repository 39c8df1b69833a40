// The desktop application over GTK 3 and WebKitGTK: one native window per configured window (web_window.hpp), each
// hosting a web view that loads the embedded interface through the configuration's URI scheme (page_scheme.hpp),
// keeps to its origin (navigation_policy.hpp) and talks with the shell through the page channel (page_channel.hpp).
// Knows nothing of what the application does: commands go to the installed handler.
#pragma once

#include "app.hpp"
#include "assets.hpp"
#include "dispatch.hpp"
#include "plugin.hpp"

#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace shell {

using SetupHook = std::function<void(AppHandle&)>;
// Window events: "close-requested", "moved", "resized", "focused", "unfocused".
using WindowEventHook = std::function<void(Window&, const std::string& event, AppHandle&)>;

class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> p);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHook hook);

    // Creates the windows, runs the plug-ins' init and the setup hook once the event loop has started, and runs
    // the loop on the calling thread. Does not return: the process ends through an exit request.
    [[noreturn]] void run(AppConfig config, Capability capability, std::span<const EmbeddedAsset> assets);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
    WindowEventHook window_event_;
};

}  // namespace shell
