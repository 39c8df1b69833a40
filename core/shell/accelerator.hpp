// Accelerator notation of global shortcuts: modifiers and one key joined by "+", e.g. "CmdOrCtrl+Shift+/",
// "Alt+X", "F13". CmdOrCtrl is Control here; Command/Cmd/Super/Meta are the Super key.
#pragma once

#include "result.hpp"

#include <string>

namespace shell {

enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
    unsigned modifiers = 0;  // Modifier bits
    std::string keysym;      // X keysym name: "slash", "period", "F13", "x", "Return", ...
};

Result<Accelerator> parse_accelerator(const std::string& text);

inline bool operator==(const Accelerator& a, const Accelerator& b) {
    return a.modifiers == b.modifiers && a.keysym == b.keysym;
}

}  // namespace shell
