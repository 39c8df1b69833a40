// Capture of the two sources, the microphone and the system audio (what the computer plays), as one plug-in with
// two rows: each source is a `Source` (its tag, how it chooses what to record, its texts), and everything else is
// shared — the records of the capture events, the thread each source runs and the commands it obeys (queued without
// waiting, "on" before the thread opens anything, the count of starts and stops that tells a stale failure from a
// current one), the reports of failures, and the sink every delivered buffer goes through.
#pragma once

#include "mixer.hpp"
#include "pcm.hpp"
#include "resampler.hpp"

#include "base/result.hpp"
#include "platform/audio_capture.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::capture {

// Event records.
struct AudioLevel {
    float rms = 0;
    std::string source;  // "mic" or "system"
    std::uint32_t sample_rate = 0;
};
struct AudioError {
    std::string message;
    std::string source;  // "mic" or "system": the page tells the sources' errors apart by it, not by the words
};
struct RecordingState {
    std::string source;  // "mic" or "system"
    std::string state;   // "on" or "off"
};

shell::OJson to_json(const AudioLevel& v);
// The payload of "audio-level": {"levels": [...]}, one entry per source.
shell::OJson to_json(const std::vector<AudioLevel>& levels);
shell::OJson to_json(const AudioError& v);
shell::OJson to_json(const RecordingState& v);

// The meters' feed: while the page says a meter is shown (`set_levels_wanted`), one "audio-level" at most every
// 50 ms, holding for each running source the highest level of the windows it completed since the last event (a
// source with no new window is absent). Nothing is sent while no meter is shown. Fed by the capture threads; a
// timer on the runtime sends what waits once its 50 ms are up.
class LevelFeed : public std::enable_shared_from_this<LevelFeed> {
public:
    static constexpr std::chrono::milliseconds kPeriod{50};

    explicit LevelFeed(shell::AppHandle& app);
    void set_wanted(bool wanted);  // false drops what waits
    // A window of `source` completed with `rms`.
    void post(std::string_view source, float rms, std::uint32_t sample_rate);

private:
    void send_locked();  // with `mu_` held

    shell::AppHandle& app_;
    std::mutex mu_;
    bool wanted_ = false;
    bool armed_ = false;                          // the timer will send what waits
    std::vector<AudioLevel> waiting_;             // one per source
    std::chrono::steady_clock::time_point sent_;  // of the last event
};

// The registered handle on the feed (setup registers one; without it a capture meters and sends no levels).
struct Meters {
    std::shared_ptr<LevelFeed> feed;
};

// Counts the starts and stops the commands of one source have queued. A start whose count is no longer the latest
// has been overtaken: its failure, or its stream's end, says nothing of what the user sees now, so it reports no
// "audio-error" and no "off" (they would follow the newer command's "on").
using Turn = std::shared_ptr<std::atomic<std::uint64_t>>;
inline Turn new_turn() { return std::make_shared<std::atomic<std::uint64_t>>(0); }
inline bool is_latest(const Turn& turn, std::uint64_t mine) { return !turn || turn->load() == mine; }

inline constexpr std::string_view kClosedChannel = "sending on a closed channel";

struct StartCommand {
    std::optional<std::string> device;  // the microphone's exact device name; absent = the default input device
    std::optional<mixer::MixerController> mixer;
    std::shared_ptr<LevelFeed> levels;  // the registered feed, if any
    // Set by the start command once "on" is out; the thread opens nothing before, so an error never precedes "on".
    std::shared_ptr<std::atomic<bool>> announced;
    std::uint64_t turn = 0;  // this start's count of the controller's `turn`
};
struct PauseCommand {};   // keep the stream, drop what it delivers
struct ResumeCommand {};  // forward it again
struct StopCommand {};
using Command = std::variant<StartCommand, PauseCommand, ResumeCommand, StopCommand>;

// Wakes a source's thread: rung by the commands queued for it, by its stream's callback when frames have come or
// the stream has ended, and by the end of a handle on it. No lock: a counter and the futex behind its wait.
struct Bell {
    std::atomic<std::uint32_t> rings{0};
    void ring() {
        rings.fetch_add(1, std::memory_order_release);
        rings.notify_one();
    }
};

// Interleaved float samples handed from a stream's callback (the one producer) to its source's thread (the one
// consumer), without a lock and, past its construction, without an allocation.
class FrameRing {
public:
    explicit FrameRing(std::size_t capacity);  // rounded up to a power of two
    // All of `samples`, or none when there is no room for them (false).
    bool push(std::span<const float> samples);
    // Takes up to `out.size()` samples, in the order they came; how many.
    std::size_t pop(std::span<float> out);

private:
    std::vector<float> buffer_;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::size_t> written_{0};  // by the producer
    alignas(64) std::atomic<std::size_t> read_{0};     // by the consumer
};

// What one stream's callback hands its source's thread: the frames, and once, the stream's end.
struct Inbox {
    explicit Inbox(std::size_t capacity) : frames(capacity) {}
    FrameRing frames;
    std::atomic<std::uint64_t> dropped{0};  // samples that found no room: the thread fell two seconds behind
    std::string reason;                     // why the stream ended, written before `ended`
    std::atomic<bool> ended{false};
};

// The callback a stream is opened with: while not `paused` each delivery goes into `inbox`, then `bell` rings. It
// takes no lock, allocates nothing and never waits.
platform::FramesCallback deliver_to(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> paused,
                                    std::shared_ptr<Bell> bell);

// What sets one source apart: its row of the table.
struct Source {
    std::string_view tag;     // "mic" or "system", in every event of the source
    std::string_view thread;  // "{thread} disconnected: ..." when it has gone
    // What a start records: the device it asked for, or the reason it cannot be had.
    shell::Result<platform::CaptureTarget> (*choose)(platform::AudioCapture& capture,
                                                     const std::optional<std::string>& device);
    // Downmixed to mono before it is metered and resampled (otherwise metered over all channels interleaved).
    bool mono;
    shell::Sender<PcmBlock> mixer::MixerController::*channel;  // its channel into the mixer
    // The messages of "audio-error", each with the platform's reason.
    std::string_view format_failed, open_failed, start_failed, stopped, resampler_failed;
    // The lines on standard error: of a start that failed or a resampler that could not be made (with the
    // message), and of a stream that ended (with the platform's reason).
    std::string_view failed_line, stopped_line;
};

// The handle on one source's thread. `source` tells the two apart in the shared state.
template <const Source* source>
struct Controller {
    shell::Sender<Command> tx;
    Turn turn = new_turn();
    std::shared_ptr<Bell> bell;  // the thread's; none for a handle on a bare channel

    // Once the last handle has gone the thread hears the channel close.
    ~Controller() {
        tx = {};
        if (bell) bell->ring();
    }

    // Starts the thread on `capture`, for the life of the process; stops the program when it cannot.
    static Controller spawn(shell::AppHandle& app, std::shared_ptr<platform::AudioCapture> capture);
};

// The body of a source's thread: obeys the commands of `rx` until every sender has gone, releasing `capture` last,
// and meanwhile takes what its stream hands it — levels, blocks for the mixer, the stream's end — each time `bell`
// rings.
void run_thread(const Source& source, shell::Receiver<Command> rx, shell::AppHandle& app,
                std::shared_ptr<platform::AudioCapture> capture, Turn turn, std::shared_ptr<Bell> bell);

struct Spawned {
    shell::Sender<Command> tx;
    Turn turn;
    std::shared_ptr<Bell> bell;
};
// Starts a detached thread running `run_thread`.
Spawned spawn_thread(const Source& source, shell::AppHandle& app, std::shared_ptr<platform::AudioCapture> capture);

template <const Source* source>
Controller<source> Controller<source>::spawn(shell::AppHandle& app, std::shared_ptr<platform::AudioCapture> capture) {
    auto t = spawn_thread(*source, app, std::move(capture));
    return Controller{std::move(t.tx), std::move(t.turn), std::move(t.bell)};
}

// "recording-state" of `source`.
void emit_state(shell::AppHandle& app, const Source& source, bool on);

// The command bodies; none waits for the thread. `start` queues the start with the registered mixer, if any, and
// says "on" once it is queued; `stop` overtakes every start queued before it and says "off" once it is queued.
template <const Source* source>
shell::Result<void> start(const Controller<source>& ctrl, shell::AppHandle& app, std::optional<std::string> device);
template <const Source* source>
shell::Result<void> stop(const Controller<source>& ctrl, shell::AppHandle& app);
// Queues `cmd`; "{thread} disconnected: ..." when the thread has gone.
template <const Source* source>
shell::Result<void> queue(const Controller<source>& ctrl, Command cmd);

shell::Result<void> queue(const Source& source, const shell::Sender<Command>& tx, Bell* bell, Command cmd);
shell::Result<void> start(const Source& source, const shell::Sender<Command>& tx, const Turn& turn, Bell* bell,
                          shell::AppHandle& app, std::optional<std::string> device);
shell::Result<void> stop(const Source& source, const shell::Sender<Command>& tx, const Turn& turn, Bell* bell,
                         shell::AppHandle& app);

template <const Source* source>
shell::Result<void> start(const Controller<source>& ctrl, shell::AppHandle& app, std::optional<std::string> device) {
    return start(*source, ctrl.tx, ctrl.turn, ctrl.bell.get(), app, std::move(device));
}
template <const Source* source>
shell::Result<void> stop(const Controller<source>& ctrl, shell::AppHandle& app) {
    return stop(*source, ctrl.tx, ctrl.turn, ctrl.bell.get(), app);
}
template <const Source* source>
shell::Result<void> queue(const Controller<source>& ctrl, Command cmd) {
    return queue(*source, ctrl.tx, ctrl.bell.get(), std::move(cmd));
}

// What a capture does with the float frames its stream delivers, on the source's thread: the level of every 50 ms
// window ("audio-level"), then the frames resampled to 16 kHz mono and handed to the mixer. Owned by one stream
// alone. Its buffers grow to the largest batches and are reused: once they have, the events and the blocks it
// sends are all it allocates.
struct Sink {
    shell::AppHandle* app = nullptr;
    const Source* source = nullptr;
    std::uint32_t sample_rate = 0;                     // of the delivered audio, reported with every level
    std::size_t channels = 1;                          // of the delivered frames
    std::size_t level_window = 0;                      // metered channels x (rate / 20): 50 ms
    std::vector<float> mono;                           // the delivery downmixed, for a mono source; reused
    std::vector<float> level_buffer;                   // metered samples short of a full window
    std::optional<resampler::PcmResampler> resampler;  // none: levels only
    std::optional<shell::Sender<PcmBlock>> mixer;      // this source's channel into the mixer
    std::function<void(float rms)> on_window;          // each completed window's level; none: not reported

    // Levels first, every complete window of what is held so far; then, with both a resampler and a mixer, this
    // call's samples to the resampler and a non-empty block to the mixer. A failed resampling or a failed send
    // drops the call's audio without a report.
    void process(std::span<const float> frames);
};

// A sink for `source`'s frames in `format`, with room for four windows. The resampler is made only when there is a
// mixer to send to; when it cannot be, "audio-error" says why and the sink meters on.
// Its windows go to `levels`, when there is one.
Sink make_sink(shell::AppHandle& app, const Source& source, const platform::CaptureFormat& format,
               std::optional<shell::Sender<PcmBlock>> mixer, std::shared_ptr<LevelFeed> levels = nullptr);

}  // namespace quorvel::capture
