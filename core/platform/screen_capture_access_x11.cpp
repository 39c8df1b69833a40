/*
 * Grants screen capture unconditionally: both checks return true, and the factory hands out one
 * process-wide instance created on its first call.
 */
#include "screen_capture_access.hpp"

namespace platform {

namespace {

class X11ScreenCaptureAccess : public ScreenCaptureAccess {
public:
    bool preflight() override { return true; }
    bool request() override { return true; }
};

}  // namespace

std::shared_ptr<ScreenCaptureAccess> default_screen_capture_access() {
    static const std::shared_ptr<ScreenCaptureAccess> access = std::make_shared<X11ScreenCaptureAccess>();
    return access;
}

}  // namespace platform
