// What the microphone and the system-audio capture share: the thread each runs and the commands it obeys (queued
// without waiting, "on" before the thread opens anything, the count of starts and stops that tells a stale failure
// from a current one), and the sink every delivered buffer goes through on the sound server's callback thread.
#pragma once

#include "mixer.hpp"
#include "pcm.hpp"
#include "resampler.hpp"

#include "base/result.hpp"
#include "platform/thread.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::capture {

// Counts the starts and stops the commands of one source have queued. A start whose count is no longer the latest
// has been overtaken: its failure, or its stream's end, says nothing of what the user sees now, so it reports no
// "audio-error" and no "off" (they would follow the newer command's "on").
using Turn = std::shared_ptr<std::atomic<std::uint64_t>>;
inline Turn new_turn() { return std::make_shared<std::atomic<std::uint64_t>>(0); }
inline bool is_latest(const Turn& turn, std::uint64_t mine) { return !turn || turn->load() == mine; }

inline constexpr std::string_view kClosedChannel = "sending on a closed channel";

// "recording-state" of one source.
using EmitState = void (*)(shell::AppHandle&, bool);

// Starts a capture thread that lives as long as the process: `body(rx, app, source, turn)` reads the commands
// queued on the returned sender. A process that cannot start it stops (`platform::spawn_detached`).
template <class Command, class Body, class Source>
std::pair<shell::Sender<Command>, Turn> spawn_thread(Body body, shell::AppHandle& app, Source source) {
    auto [tx, rx] = shell::unbounded_channel<Command>();
    auto turn = new_turn();
    platform::spawn_detached(body, std::move(rx), std::ref(app), std::move(source), turn);
    return {std::move(tx), std::move(turn)};
}

// Queues `cmd` without waiting; "{thread} disconnected: ..." when the thread has gone.
template <class Command>
shell::Result<void> queue(const shell::Sender<Command>& tx, std::string_view thread, Command cmd) {
    if (!tx.send(std::move(cmd))) return shell::err(fmt::format("{} disconnected: {}", thread, kClosedChannel));
    return {};
}

// The start of a capture. `send(mixer, announced, turn)` queues the start command with the registered mixer, if
// any, a flag the capture thread waits on before it opens anything, and the start's count of `turn`;
// `emit_state`'s "on" goes out before the flag is raised, so the "off" of a failed start never comes before it.
template <class Send>
shell::Result<void> announce_start(shell::AppHandle& app, EmitState emit_state, const Turn& turn, Send send) {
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

// The stop of a capture: overtakes every start queued before it, then "off" once it is queued.
template <class Command>
shell::Result<void> queue_stop(const shell::Sender<Command>& tx, const Turn& turn, std::string_view thread,
                               Command stop, shell::AppHandle& app, EmitState emit_state) {
    turn->fetch_add(1);
    auto r = queue(tx, thread, std::move(stop));
    if (r) emit_state(app, false);
    return r;
}

// A start that failed, or whose stream ended by itself: "audio-error" with `message`, then "off", unless a newer
// start or stop has been queued since (false then, and nothing is emitted).
bool report_end(shell::AppHandle& app, EmitState emit_state, const Turn& turn, std::uint64_t mine,
                const std::string& message);

// What a capture does with the float audio its stream delivers, on the sound server's callback thread: the level
// of every 50 ms window ("audio-level"), then the call's audio resampled to 16 kHz mono and handed to the mixer.
// Owned by one stream's callback alone, so it takes no lock and never waits. Its buffers grow to the largest
// deliveries and are reused: once they have, the events and the blocks it sends are all it allocates.
struct Sink {
    shell::AppHandle* app = nullptr;
    std::string source;                                // "mic" or "system"
    std::uint32_t sample_rate = 0;                     // of the delivered audio, reported with every level
    std::size_t level_window = 0;                      // channels x (rate / 20): 50 ms over all channels
    std::vector<float> level_buffer;                   // interleaved samples short of a full window
    std::optional<resampler::PcmResampler> resampler;  // none: levels only
    std::optional<shell::Sender<PcmBlock>> mixer;      // this source's channel into the mixer

    // Levels first, every complete window of the buffer held so far; then, with both a resampler and a mixer,
    // this call's samples to the resampler and a non-empty block to the mixer. A failed resampling or a failed
    // send drops the call's audio without a report.
    void process(std::span<const float> samples);
};

// A sink for interleaved audio of `channels` at `rate`, with room for four windows. The resampler is made only
// when there is a mixer to send to; `resampler_failed` gets the reason when it cannot be, and the sink meters on.
Sink make_sink(shell::AppHandle& app, std::string source, std::uint32_t rate, std::uint32_t channels,
               std::optional<shell::Sender<PcmBlock>> mixer,
               const std::function<void(const std::string&)>& resampler_failed);

}  // namespace quorvel::capture
