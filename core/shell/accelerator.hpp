// Accelerator notation of global shortcuts: modifiers and one key joined by "+", e.g. "CmdOrCtrl+Shift+/",
// "Alt+X", "F13". CmdOrCtrl is Control here; Command/Cmd/Super/Meta are the Super key.
#pragma once

#include "base/result.hpp"

#include <string>

namespace shell {

enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
    unsigned modifiers = 0;  // Modifier bits
    std::string keysym;      // X keysym name: "slash", "period", "F13", "x", "Return", ...
};

Result<Accelerator> parse_accelerator(const std::string& text);

// Whether `a` (written as `text`) may be grabbed system-wide: it needs Ctrl, Alt or Super, since a key alone or with
// Shift is what the user types into other applications; the function keys F1 to F24 need none. The refusal says so.
Result<void> global_shortcut_allowed(const std::string& text, const Accelerator& a);

inline bool operator==(const Accelerator& a, const Accelerator& b) {
    return a.modifiers == b.modifiers && a.keysym == b.keysym;
}

}  // namespace shell
