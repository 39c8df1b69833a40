// Shared plumbing of the PulseAudio backends: one threaded main loop and context per connection, queries that wait
// for their answer, and record streams whose callbacks run on the main loop's thread.
//
// No wait on the server lasts longer than `kAnswerTime`: a server that is stopped (or swamped) keeps the socket open
// and never answers, and libpulse's own time-outs are 30 s. A request left unanswered marks its connection stalled:
// every later request on it fails at once with `kNotAnswering`, until the server answers a probe sent after it.
#pragma once

#include "base/result.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::pulse {

inline constexpr std::chrono::milliseconds kAnswerTime{2000};
inline constexpr const char* kNotAnswering = "the sound server is not answering";

struct SourceInfo {
    std::string name;
    bool is_monitor = false;
    pa_sample_spec spec{};
    std::string description;  // the server's human-readable name, e.g. "Built-in Audio Analog Stereo"
};

class RecordStream;

class Connection {
public:
    // `server` empty: the default server of the environment. Never spawns a server.
    static shell::Result<std::shared_ptr<Connection>> open(const std::string& server);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class Health { Ready, Stalled, Broken };
    Health health();
    shell::Result<std::string> default_source_name();
    shell::Result<std::string> default_sink_monitor_name();
    shell::Result<SourceInfo> source(const std::string& name);
    shell::Result<std::vector<SourceInfo>> sources();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }
    std::string error_text();  // call with the loop locked

    // With the loop locked: waits for `op` (taking it over) at most `kAnswerTime`. Unanswered, it is cancelled and
    // the connection is stalled. Fails at once, without sending, on a stalled connection (pass nullptr to check).
    shell::Result<void> finish(pa_operation* op);
    // With the loop locked: waits until `done()` holds, at most `kAnswerTime`; false when it did not come.
    bool wait_answer(const std::function<bool()>& done);
    // With the loop locked: marks the connection stalled and probes the server until it answers.
    void stall();

    // Record streams that follow a default device hear of every change of the server's defaults. With the loop
    // locked; the first follower subscribes the connection to those changes.
    void add_follower(RecordStream* s);
    void remove_follower(RecordStream* s);

private:
    friend class RecordStream;
    Connection() = default;
    static void on_probe(pa_context*, const pa_server_info* info, void* self);
    static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* self);
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool stalled_ = false;  // guarded by the loop's lock, like everything below
    bool probing_ = false;
    bool subscribed_ = false;
    std::vector<RecordStream*> followers_;
};

// Keeps one live connection to a server and opens a new one once the old has failed (the server went away).
class ConnectionCache {
public:
    explicit ConnectionCache(std::string server) : server_(std::move(server)) {}
    // Fails at once on a stalled connection. Callers that wait here while another opens the connection share
    // that attempt's outcome, so waiting on a server that does not answer never adds up.
    shell::Result<std::shared_ptr<Connection>> get();

private:
    std::string server_;
    std::mutex mu_;
    std::shared_ptr<Connection> conn_;
    std::atomic<std::uint64_t> attempts_done_{0};
    std::string last_failure_;  // of the latest attempt; guarded by mu_
};

// How much audio one capture delivery carries: the 50 ms over which a level reading is taken, so each delivery
// completes one reading as its audio arrives. Longer deliveries would bunch the readings; shorter ones only add
// wake-ups (two streams at 10 ms woke the client threads about 270 times a second).
inline constexpr std::size_t kCaptureFragmentMs = 50;

// Which source a record stream stays on.
enum class Follow {
    // The source it was opened on, and no other: the server never moves it, and the stream ends when the source
    // goes (a microphone chosen by name).
    Source,
    // The server's default source, as it changes, and never a monitor: the stream ends when the default becomes
    // one (the default microphone; `source` is ignored).
    DefaultSource,
    // The monitor of the server's default sink, as the default sink changes: what the computer plays.
    DefaultMonitor,
};

// A record stream. `on_data` gets raw interleaved bytes on the main loop's thread, with the loop's lock held;
// `on_end` is called there, once, when the stream ends by itself after it was opened (the server died, the source
// went), with the reason.
class RecordStream {
public:
    using DataFn = std::function<void(const void* data, std::size_t bytes)>;
    using ErrorFn = std::function<void(const std::string&)>;

    // Connected corked; `start` uncorks. `fragment_frames` sets how much audio each delivery carries.
    static shell::Result<std::unique_ptr<RecordStream>> open(std::shared_ptr<Connection> conn,
                                                             const std::string& source, Follow follow,
                                                             const pa_sample_spec& spec, std::size_t fragment_frames,
                                                             DataFn on_data, ErrorFn on_end);
    ~RecordStream();
    shell::Result<void> start();

private:
    friend class Connection;
    RecordStream() = default;
    static void on_state(pa_stream* s, void* self);
    static void on_read(pa_stream* s, std::size_t bytes, void* self);
    static void on_moved(pa_stream* s, void* self);
    // Called on the main loop's thread, the loop locked.
    void defaults_changed();
    void check_device();  // the default microphone: ends it when it is on a monitor
    void end(const std::string& reason);
    void replace_pending(pa_operation* op);

    std::shared_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    Follow follow_ = Follow::Source;
    DataFn on_data_;
    ErrorFn on_end_;
    bool ready_ = false;
    bool ended_ = false;
    pa_operation* pending_ = nullptr;  // the latest request made for following, until answered
};

}  // namespace platform::pulse
