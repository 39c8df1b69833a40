/*
 * Shows the screen-capture prompt only when the preflight check reports no access. It then briefly
 * opens the default microphone with callbacks that discard every sample and error, so the
 * microphone prompt can appear.
 */
#include "permissions.hpp"

#include <thread>

namespace quorvel::permissions {

void request_permissions(platform::ScreenCaptureAccess& access, platform::AudioCapture& capture) {
    if (!access.preflight()) (void)access.request();
    probe_microphone(capture);
}

void probe_microphone(platform::AudioCapture& capture) {
    if (!capture.default_input()) return;
    const platform::CaptureTarget target{platform::CaptureTarget::Follow::DefaultSource, {}};
    auto format = capture.format(target);
    if (!format) return;
    auto stream = capture.open(
        target, *format, [](std::span<const float>) {}, [](const std::string&) {});
    if (!stream) return;
    (void)(*stream)->start();
    // The sleep keeps the started stream open for kProbeTime, 400 ms, before the stream leaves
    // scope.
    std::this_thread::sleep_for(kProbeTime);
}

}  // namespace quorvel::permissions
