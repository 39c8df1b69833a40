// Merges the microphone and the system audio into the one 16 kHz stream that the transcription link sends: every
// 50 ms blocks of up to 800 samples of each, the microphone at 0.7, the system audio at unit gain.
#pragma once

#include "pcm.hpp"

#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorvel::mixer {

inline constexpr std::size_t kWindowSamples = 800;  // 50 ms at 16 kHz
inline constexpr std::chrono::milliseconds kTickPeriod{50};

// Copying adds a sender to each channel. Both ends are used from capture threads; a send never blocks.
struct MixerController {
    shell::Sender<PcmBlock> mic_tx;  // microphone callback thread -> mixer task
    shell::Sender<PcmBlock> sys_tx;  // system-audio delivery thread -> mixer task

    // Starts the mixer task on the runtime (never awaited, never stopped), sending the mixed blocks on `out` (the
    // transcription link's audio channel), and returns both sending ends.
    static MixerController spawn(shell::AppHandle& app, shell::Sender<PcmBlock> out);
};

// Takes up to `n` samples from the front of each queue and adds them: mic x 0.7 plus system, single precision,
// clamped to 16 bits, truncated. The block is as long as the larger take.
PcmBlock mix_window(std::deque<std::int16_t>& mic_queue, std::deque<std::int16_t>& sys_queue, std::size_t n);

// Everything one tick sends, in order: the block of `mix_window` with n = 800 when either queue holds samples, then,
// while a queue still holds more than two ticks' worth, further such blocks until neither holds more than one tick's
// worth. So a schedule slipped by a loaded machine never leaves the sent audio behind the sound by more than that.
std::vector<PcmBlock> mix_tick(std::deque<std::int16_t>& mic_queue, std::deque<std::int16_t>& sys_queue);

// When the tick due at `due` is taken at `taken`, the next one falls due 50 ms later, or 50 ms after `taken` when
// the tick was more than 5 ms late: the schedule slips, late ticks are never made up in a burst.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point taken);

// The mixer task: every tick's blocks go on `out`. Ends when either input channel has lost all its senders.
shell::Task<void> mixer_loop(shell::Receiver<PcmBlock> mic_rx, shell::Receiver<PcmBlock> sys_rx,
                             shell::Sender<PcmBlock> out);

}  // namespace quorvel::mixer
