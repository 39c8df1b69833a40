/*
 * Routes a shell operation through three checks: the capability's allow list for the caller's
 * window, then readable arguments, then event emits, which are handled here. After that it goes to
 * the plug-in of its family. Any other command goes to the application's handler, and whatever no
 * one takes is rejected as not found.
 */
#include "dispatch.hpp"

#include <fmt/format.h>

namespace shell {

std::string command_not_found(const std::string& command) { return fmt::format("Command {} not found", command); }

void Dispatcher::dispatch(Invocation inv, AppHandle& app) {
    std::string family, operation;
    if (split_plugin_command(inv.command, family, operation)) {
        // The capability is checked before the arguments, so a call that is not allowed is
        // rejected as such even when its arguments are also bad.
        if (!capability_.allows(inv.window_label, family, operation)) {
            inv.responder.reject(not_allowed_by_acl(inv.command));
            return;
        }
        // Shell operations read some arguments as optional; none of them runs on arguments it could not read.
        if (inv.payload.unreadable) {
            inv.responder.reject(
                fmt::format("invalid args for command `{}`: {}", inv.command, *inv.payload.unreadable));
            return;
        }
        // Events are the shell's own: an emit reaches every listener of every window, the caller's too.
        if (family == "event" && (operation == "emit" || operation == "emit_to")) {
            if (inv.payload.is_bytes() || !inv.payload.json().is_object() || !inv.payload.json().contains("event") ||
                !inv.payload.json()["event"].is_string()) {
                inv.responder.reject(invalid_args("event", inv.command, "expected an event name"));
                return;
            }
            const Json& p = inv.payload.json();
            // A missing "payload" key emits null.
            app.emit(p["event"].get<std::string>(), OJson(p.value("payload", Json())));
            inv.responder.resolve(nullptr);
            return;
        }
        if (plugins_) {
            // Only the first plug-in of the matching family is asked; if it declines the
            // operation, the search stops there and the command is reported not found.
            for (auto& plugin : *plugins_) {
                if (plugin->family() != family) continue;
                if (plugin->handle(operation, inv, app)) return;
                break;
            }
        }
        inv.responder.reject(command_not_found(inv.command));
        return;
    }
    // With no handler, or one that returns false, the command is rejected as not found.
    if (handler_ && handler_(inv, app)) return;
    inv.responder.reject(command_not_found(inv.command));
}

}  // namespace shell
