/*
 * Builds the system-audio entry of the capture table and the two command bodies that pass it to
 * the generic capture start and stop. The target chooser ignores its arguments and follows the
 * default monitor, so start never names a device. The entry's message texts become the error and
 * state lines that the capture code emits for this source.
 */
#include "system_audio.hpp"

namespace quorvel::system_audio {

namespace {

// Neither parameter is read, so whatever device is asked for, the result follows the default
// monitor with an empty device name.
shell::Result<platform::CaptureTarget> default_monitor(platform::AudioCapture&, const std::optional<std::string>&) {
    return platform::CaptureTarget{platform::CaptureTarget::Follow::DefaultMonitor, {}};
}

}  // namespace

// The words "screen recording" in its messages are what a page that reads no `source` tells them apart by.
const capture::Source kSystemAudio{
    .tag = "system",
    .thread = "system audio thread",
    .choose = default_monitor,
    .mono = true,
    .channel = &mixer::MixerController::sys_tx,
    .format_failed = "Couldn't query shareable content (Screen Recording permission required): {}",
    .open_failed = "system audio (screen recording stream) did not start: {}",
    .start_failed = "system audio (screen recording stream) did not start: {}",
    .stopped = "system audio stopped (screen recording stream): {}",
    .resampler_failed = "system_audio resampler init failed: {}",
    .failed_line = "system audio start failed: {}",
    .stopped_line = "system audio stream error: {}",
};

shell::Result<void> start_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app) {
    // The device is left empty because default_monitor ignores it anyway.
    return capture::start(ctrl, app, std::nullopt);
}
shell::Result<void> stop_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app) {
    return capture::stop(ctrl, app);
}

}  // namespace quorvel::system_audio
