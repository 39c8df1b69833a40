// Microphone capture: the capture plug-in's row for the microphone (a device chosen by name, or the default input
// device as it changes), its commands, and the list of input devices for the page's picker.
#pragma once

#include "capture.hpp"

#include "platform/audio_capture.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::audio {

extern const capture::Source kMicrophone;

using AudioCommand = capture::Command;
using capture::PauseCommand;
using capture::ResumeCommand;
using capture::StartCommand;
using capture::StopCommand;
using AudioController = capture::Controller<&kMicrophone>;

struct DeviceInfo {
    std::string id;    // always equal to `name`
    std::string name;  // exact and unique: what `start_mic` takes
    bool is_default = false;
    std::string description;  // what the user knows the device as, for the picker; `name` when the platform has none
};
shell::OJson to_json(const DeviceInfo& v);

shell::Result<std::vector<DeviceInfo>> enumerate_audio_devices(platform::AudioCapture& capture);

// Command bodies; none waits for the microphone thread.
shell::Result<void> start_mic(const AudioController& ctrl, shell::AppHandle& app, std::optional<std::string> device);
shell::Result<void> stop_mic(const AudioController& ctrl, shell::AppHandle& app);
shell::Result<void> pause_mic(const AudioController& ctrl);
shell::Result<void> resume_mic(const AudioController& ctrl);

}  // namespace quorvel::audio
