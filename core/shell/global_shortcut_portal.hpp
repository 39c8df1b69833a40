// The desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts on the session bus), the way to keys
// pressed anywhere where the application cannot grab them itself: a Wayland session, or an X server run by a
// Wayland compositor, whose grabs fire only while one of its own windows has the focus. The desktop binds the
// shortcuts (it may ask the user) and tells each press and release.
// Everything here runs on the main thread: GDBus delivers its replies and signals to the default main context.
#pragma once

#include "accelerator.hpp"
#include "base/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// An accelerator in the portal's trigger notation: "CTRL+SHIFT+slash", "ALT+x", "F13".
std::string portal_trigger(const Accelerator& a);

class ShortcutPortal {
public:
    struct Shortcut {
        std::string id;  // the accelerator as the page wrote it
        Accelerator accelerator;
    };
    // A key of a bound shortcut went down (true) or up (false).
    using KeyHandler = std::function<void(const std::string& id, bool pressed)>;

    // Looks for the portal and opens a session with it; `ready` gets nullptr when the desktop has none (no portal,
    // a portal without global shortcuts, or a session it refused), with the reason.
    static void open(KeyHandler on_key, std::function<void(std::unique_ptr<ShortcutPortal>, std::string)> ready);

    virtual ~ShortcutPortal() = default;
    // Binds exactly `shortcuts`: the set replaces the one bound before. `done` gets the ids the desktop bound, or
    // why it bound none.
    virtual void bind(std::vector<Shortcut> shortcuts, std::function<void(Result<std::vector<std::string>>)> done) = 0;
};

}  // namespace shell
