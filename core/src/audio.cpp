#include "audio.hpp"

#include <fmt/format.h>

namespace quorvel::audio {

namespace {

// Without a name, the default input device, followed as it changes; with one, the input device of exactly that name
// (case and spaces as they are), and no other.
shell::Result<platform::CaptureTarget> choose_device(platform::AudioCapture& capture,
                                                     const std::optional<std::string>& name) {
    using Follow = platform::CaptureTarget::Follow;
    if (!name) {
        if (!capture.default_input()) return shell::err("no default input device");
        return platform::CaptureTarget{Follow::DefaultSource, {}};
    }
    auto devices = capture.input_devices();
    if (!devices) return shell::err(devices.error());
    for (const auto& d : *devices)
        if (d.name == *name) return platform::CaptureTarget{Follow::Device, d.name};
    return shell::err(fmt::format("input device not found: {}", *name));
}

}  // namespace

const capture::Source kMicrophone{
    .tag = "mic",
    .thread = "audio thread",
    .choose = choose_device,
    .mono = false,
    .channel = &mixer::MixerController::mic_tx,
    .format_failed = "default_input_config failed: {}",
    .open_failed = "{}",
    .start_failed = "stream.play failed: {}",
    .stopped = "microphone stopped: {}",
    .resampler_failed = "resampler init failed: {}",
    .failed_line = "audio error: {}",
    .stopped_line = "audio error: microphone stopped: {}",
};

shell::OJson to_json(const DeviceInfo& v) {
    shell::OJson j;
    j["id"] = v.id;
    j["name"] = v.name;
    j["is_default"] = v.is_default;
    j["description"] = v.description;
    return j;
}

shell::Result<std::vector<DeviceInfo>> enumerate_audio_devices(platform::AudioCapture& capture) {
    // The list first: when the server does not answer, its error is the reply, without a second wait for the default.
    auto devices = capture.input_devices();
    if (!devices) return shell::err(devices.error());
    const std::optional<std::string> default_name = capture.default_input();
    std::vector<DeviceInfo> out;
    for (const auto& d : *devices) {
        std::string description = d.description.empty() ? d.name : d.description;
        out.push_back(DeviceInfo{d.name, d.name, default_name == d.name, std::move(description)});
    }
    return out;
}

shell::Result<void> start_mic(const AudioController& ctrl, shell::AppHandle& app, std::optional<std::string> device) {
    return capture::start(ctrl, app, std::move(device));
}
shell::Result<void> stop_mic(const AudioController& ctrl, shell::AppHandle& app) { return capture::stop(ctrl, app); }
shell::Result<void> pause_mic(const AudioController& ctrl) { return capture::queue(ctrl, PauseCommand{}); }
shell::Result<void> resume_mic(const AudioController& ctrl) { return capture::queue(ctrl, ResumeCommand{}); }

}  // namespace quorvel::audio
