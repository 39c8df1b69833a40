// Microphone capture: a thread of its own owns at most one input stream and obeys `AudioCommand`s; the stream's
// callback converts to float, reports a level every 50 ms, resamples to 16 kHz and hands blocks to the mixer.
#pragma once

#include "capture.hpp"
#include "mixer.hpp"

#include "platform/audio_input.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/json.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::audio {

// Event and reply records; the system-audio capture emits the first three with the same keys.
struct AudioLevel {
    float rms = 0;
    std::string source;  // "mic" or "system"
    std::uint32_t sample_rate = 0;
};
struct AudioError {
    std::string message;
    std::string source;  // the source that failed: "mic" or "system"
};
struct RecordingState {
    std::string source;  // "mic" or "system"
    std::string state;   // "on" or "off"
};
struct DeviceInfo {
    std::string id;    // always equal to `name`
    std::string name;  // exact and unique: what `start_mic` takes
    bool is_default = false;
    std::string description;  // what the user knows the device as, for the picker; `name` when the platform has none
};

shell::OJson to_json(const AudioLevel& v);
shell::OJson to_json(const AudioError& v);
shell::OJson to_json(const RecordingState& v);
shell::OJson to_json(const DeviceInfo& v);

struct StartCommand {
    std::optional<std::string> device;  // exact device name; absent = the default input device
    std::optional<mixer::MixerController> mixer;
    // Set by `start_mic` once "on" is out; the thread opens nothing before, so an error never precedes "on".
    std::shared_ptr<std::atomic<bool>> announced;
    std::uint64_t turn = 0;  // this start's count of the controller's `turn`
};
struct PauseCommand {};
struct ResumeCommand {};
struct StopCommand {};
using AudioCommand = std::variant<StartCommand, PauseCommand, ResumeCommand, StopCommand>;

struct AudioController {
    shell::Sender<AudioCommand> tx;
    capture::Turn turn = capture::new_turn();

    // Starts the microphone thread on `host`; stops the program when it cannot.
    static AudioController spawn(shell::AppHandle& app, std::shared_ptr<platform::AudioHost> host);
};

// Owned by the data callback of one stream alone.
struct StreamState {
    capture::Sink sink;                         // "mic", at the device's rate and channel count, into `mic_tx`
    std::shared_ptr<std::atomic<bool>> paused;  // written by the microphone thread, read by the I/O thread

    // While paused the samples are dropped; what the sink already holds waits for the resume.
    void process_f32(std::span<const float> samples);
};

// 16-bit sample conversions of the data callback.
inline float i16_to_f32(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float u16_to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) * (1.0f / 32768.0f); }

// `turn`: the controller's; a start that fails, or whose stream later ends by itself, reports "audio-error" and
// "off" while no newer start or stop has been queued.
void run_audio_thread(shell::Receiver<AudioCommand> rx, shell::AppHandle& app,
                      std::shared_ptr<platform::AudioHost> host, capture::Turn turn = nullptr);

// "audio error: {}" on standard error, then "audio-error".
void emit_error(shell::AppHandle& app, const std::string& message);
// "recording-state" for the microphone.
void emit_state(shell::AppHandle& app, bool on);

shell::Result<std::vector<DeviceInfo>> enumerate_audio_devices(platform::AudioHost& host);

// Command bodies; none waits for the microphone thread.
shell::Result<void> start_mic(const AudioController& ctrl, shell::AppHandle& app, std::optional<std::string> device);
shell::Result<void> stop_mic(const AudioController& ctrl, shell::AppHandle& app);
shell::Result<void> pause_mic(const AudioController& ctrl);
shell::Result<void> resume_mic(const AudioController& ctrl);

}  // namespace quorvel::audio
