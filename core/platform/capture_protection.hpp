// Keeping a window out of screenshots, screen recordings and screen shares.
#pragma once

#include "base/native_window.hpp"
#include "base/result.hpp"

#include <memory>

namespace platform {

class CaptureProtection {
public:
    virtual ~CaptureProtection() = default;
    // Switches the window's capture protection on or off; the error is the platform's own text. Main thread only.
    virtual shell::Result<void> set_protected(shell::NativeWindow& window, bool on) = 0;
    // False where the desktop has no way at all to keep a window out of captures, so that switching protection on
    // can never succeed; true where it can, even if a particular switch fails.
    virtual bool available() const = 0;
};

// The desktop's backend. Neither X11 nor Wayland can exclude a window from capture: it is not available, switching
// protection on always fails with a text that says so, switching it off succeeds.
std::shared_ptr<CaptureProtection> desktop_capture_protection();

}  // namespace platform
