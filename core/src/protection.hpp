// Screen-capture protection of the window and the demo mode that switches it off for filming.
#pragma once

#include "base/result.hpp"
#include "platform/capture_protection.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace quorvel::protection {

// Registered shared state. Written and read only on the main thread (the setup step and the at-once commands), so
// plain booleans suffice.
struct ProtectionFlags {
    bool overlay = false;  // the window "overlay" is protected
    bool main = false;     // the window "main" is protected (no such window is configured)
    bool demo = false;     // demo mode: protection off at the user's request
};

struct ProtectionStatus {
    bool overlay = false;
    bool main = false;
    bool demo = false;
    // This desktop cannot keep windows out of captures at all: every window is visible in screen shares, and the
    // interface must not claim otherwise. A fact of the backend, reported whether or not the flags are registered.
    bool unavailable = false;
};

shell::OJson to_json(const ProtectionStatus& s);

// Every function takes the platform's capture protection, `backend`, the one the application was started with.

// The flags as they are now; all false when they are not registered.
ProtectionStatus status(shell::AppHandle& app, platform::CaptureProtection& backend);

// Registers the flags, protects the start-up windows and emits "screen-protection". Neither shows nor hides them.
void apply(shell::AppHandle& app, platform::CaptureProtection& backend);

// Command bodies.
shell::Result<void> show_overlay(shell::AppHandle& app, platform::CaptureProtection& backend);
shell::Result<void> set_demo_visibility(shell::AppHandle& app, platform::CaptureProtection& backend, bool visible);

}  // namespace quorvel::protection
