// Makes the screen-capture and microphone prompts appear before any capture starts. Reports nothing: capture
// itself later reports a refusal through its own errors.
#pragma once

#include "platform/audio_capture.hpp"
#include "platform/screen_capture_access.hpp"

#include <chrono>

namespace quorvel::permissions {

inline constexpr std::chrono::milliseconds kProbeTime{400};

// Body of the command; runs on the main thread and holds it for the probe.
void request_permissions(platform::ScreenCaptureAccess& access, platform::AudioCapture& capture);

// Opens the default input device for 400 ms; every failure is silent and ends the probe early.
void probe_microphone(platform::AudioCapture& capture);

}  // namespace quorvel::permissions
