// A shell plug-in answers the page's calls of one family: "plugin:<family>|<operation>".
#pragma once

#include "app.hpp"
#include "capability.hpp"
#include "ipc.hpp"

#include <string>

namespace shell {

class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string family() const = 0;
    // Called once on the main thread before init, with the capability the windows run under (its scopes are the
    // plug-in's settings).
    virtual void configure(const Capability&) {}
    // Called once on the main thread after the windows exist and before the setup hook.
    virtual void init(AppHandle&) {}
    // Script injected into every page before its own scripts, or empty.
    virtual std::string page_script() const { return {}; }
    // Handles `operation` (already allowed by the capability). False when the family has no such operation.
    virtual bool handle(const std::string& operation, Invocation& inv, AppHandle& app) = 0;
    // Called on the main thread for window events (e.g. to save window state before the process ends).
    virtual void on_window_event(Window&, const std::string& /*event*/, AppHandle&) {}
    // Called on the main thread just before the process ends through an exit request.
    virtual void on_exit(AppHandle&) {}
};

}  // namespace shell
