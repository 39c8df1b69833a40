// System-audio capture: the capture plug-in's row for what the computer plays (the default sink's monitor, as the
// default sink changes, metered and resampled as mono), and its commands.
#pragma once

#include "capture.hpp"

#include "shell/app.hpp"

namespace quorvel::system_audio {

extern const capture::Source kSystemAudio;

using SystemAudioCommand = capture::Command;
using capture::StartCommand;
using capture::StopCommand;
using SystemAudioController = capture::Controller<&kSystemAudio>;

// Command bodies; neither waits for the system-audio thread.
shell::Result<void> start_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app);
shell::Result<void> stop_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app);

}  // namespace quorvel::system_audio
