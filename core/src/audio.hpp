// Microphone capture: a thread of its own owns at most one input stream and obeys `AudioCommand`s; the stream's
// callback converts to float, reports a level every 50 ms, resamples to 16 kHz and hands blocks to the mixer.
#pragma once

#include "mixer.hpp"
#include "resampler.hpp"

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

// Counts the starts and stops the commands of one source have queued. A start whose count is no longer the latest
// has been overtaken: its failure, or its stream's end, says nothing of what the user sees now, so it reports no
// "audio-error" and no "off" (they would follow the newer command's "on").
using Turn = std::shared_ptr<std::atomic<std::uint64_t>>;
inline Turn new_turn() { return std::make_shared<std::atomic<std::uint64_t>>(0); }
inline bool is_latest(const Turn& turn, std::uint64_t mine) { return !turn || turn->load() == mine; }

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

inline constexpr std::string_view kClosedChannel = "sending on a closed channel";

struct AudioController {
    shell::Sender<AudioCommand> tx;
    Turn turn = new_turn();

    // Starts the microphone thread on `host`; stops the program when it cannot.
    static AudioController spawn(shell::AppHandle& app, std::shared_ptr<platform::AudioHost> host);
};

// Owned by the data callback of one stream alone.
struct StreamState {
    shell::AppHandle* app = nullptr;
    std::vector<float> level_buffer;  // interleaved samples short of a full level window
    std::size_t level_window = 0;     // channels x (rate / 20): 50 ms over all channels
    std::optional<resampler::PcmResampler> resampler;
    std::shared_ptr<std::atomic<bool>> paused;  // written by the microphone thread, read by the I/O thread
    std::optional<mixer::MixerController> mixer;
    std::uint32_t sample_rate = 0;

    void process_f32(std::span<const float> samples);
};

// 16-bit sample conversions of the data callback.
inline float i16_to_f32(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float u16_to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) * (1.0f / 32768.0f); }

// `turn`: the controller's; a start that fails, or whose stream later ends by itself, reports "audio-error" and
// "off" while no newer start or stop has been queued.
void run_audio_thread(shell::Receiver<AudioCommand> rx, shell::AppHandle& app,
                      std::shared_ptr<platform::AudioHost> host, Turn turn = nullptr);

// "audio error: {}" on standard error, then "audio-error".
void emit_error(shell::AppHandle& app, const std::string& message);
// "recording-state" for the microphone.
void emit_state(shell::AppHandle& app, bool on);

shell::Result<std::vector<DeviceInfo>> enumerate_audio_devices(platform::AudioHost& host);

// The start of a capture, the same for the microphone and the system audio. `send(mixer, announced, turn)` queues
// the start command with the registered mixer, if any, a flag the capture thread waits on before it opens anything,
// and the start's count of `turn`; `emit_state`'s "on" goes out before the flag is raised, so the "off" of a failed
// start never comes before it.
template <class Send>
shell::Result<void> announce_start(shell::AppHandle& app, void (*emit_state)(shell::AppHandle&, bool), const Turn& turn,
                                   Send send) {
    std::optional<mixer::MixerController> mixer;
    if (auto* m = app.state().try_get<mixer::MixerController>()) mixer = *m;
    auto announced = std::make_shared<std::atomic<bool>>(false);
    auto r = send(std::move(mixer), announced, turn->fetch_add(1) + 1);
    if (r) {
        emit_state(app, true);
        announced->store(true);
        announced->notify_one();
    }
    return r;
}

// Command bodies; none waits for the microphone thread.
shell::Result<void> start_mic(const AudioController& ctrl, shell::AppHandle& app, std::optional<std::string> device);
shell::Result<void> stop_mic(const AudioController& ctrl, shell::AppHandle& app);
shell::Result<void> pause_mic(const AudioController& ctrl);
shell::Result<void> resume_mic(const AudioController& ctrl);

}  // namespace quorvel::audio
