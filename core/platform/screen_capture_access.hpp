// Whether the process may capture the screen (and with it the system audio), and asking for it.
#pragma once

#include <memory>

namespace platform {

class ScreenCaptureAccess {
public:
    virtual ~ScreenCaptureAccess() = default;
    virtual bool preflight() = 0;  // true when access is already granted
    virtual bool request() = 0;    // asks the user; the answer may still be pending
};

// X11 asks no consent for capture: always granted, nothing is ever requested.
std::shared_ptr<ScreenCaptureAccess> default_screen_capture_access();

}  // namespace platform
