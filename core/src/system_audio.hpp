// System-audio capture: a thread of its own owns the capture stream and obeys start and stop; the output handler
// averages each delivery to mono, reports a level every 2400 samples, resamples and hands blocks to the mixer.
#pragma once

#include "audio.hpp"
#include "mixer.hpp"
#include "resampler.hpp"

#include "platform/screen_capture.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace quorvel::system_audio {

inline constexpr std::uint32_t kCaptureRate = 48000;
inline constexpr std::size_t kLevelWindow = 2400;  // 50 ms of mono at 48 kHz

struct StartCommand {
    std::optional<mixer::MixerController> mixer;
    // Set by `start_system_audio` once "on" is out; the thread starts nothing before, so "off" never precedes "on".
    std::shared_ptr<std::atomic<bool>> announced;
    std::uint64_t turn = 0;  // this start's count of the controller's `turn` (see audio::Turn)
};
struct StopCommand {};
using SystemAudioCommand = std::variant<StartCommand, StopCommand>;

struct SystemAudioController {
    shell::Sender<SystemAudioCommand> tx;
    audio::Turn turn = audio::new_turn();

    // Starts the system-audio thread on `capture`; stops the program when it cannot.
    static SystemAudioController spawn(shell::AppHandle& app, std::shared_ptr<platform::ScreenCapture> capture);
    shell::Result<void> send(SystemAudioCommand cmd) const;
};

// Made for each start that reaches the stream and owned by it. The two locks are never held together.
struct SystemAudioHandler : platform::StreamOutput {
    std::mutex resampler_mu;
    std::optional<resampler::PcmResampler> resampler;  // guarded by resampler_mu
    shell::AppHandle* app = nullptr;
    std::mutex level_mu;
    std::vector<float> level_buffer;  // guarded by level_mu; mono samples short of a window
    std::optional<mixer::MixerController> mixer;
    audio::Turn turn;  // the controller's, and this start's count of it
    std::uint64_t started = 0;

    void did_output_sample_buffer(const platform::SampleBuffer& buffer, platform::OutputType type) override;
    // "audio-error" and "off", unless a newer start or stop has been queued.
    void did_stop_with_error(const std::string& reason) override;
};

// The handler's mono step: several one-channel buffers are averaged sample by sample (a short buffer counts as
// 0 past its end); one buffer of C channels is averaged frame by frame, a trailing partial frame dropped.
std::vector<float> to_mono(const std::vector<platform::AudioBuffer>& buffers);

void run_thread(shell::Receiver<SystemAudioCommand> rx, shell::AppHandle& app,
                std::shared_ptr<platform::ScreenCapture> capture, audio::Turn turn = nullptr);

// Command bodies.
shell::Result<void> start_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app);
shell::Result<void> stop_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app);

}  // namespace quorvel::system_audio
