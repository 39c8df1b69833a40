// Shared plumbing of the PulseAudio backends: one threaded main loop and context per connection, queries that wait
// for their answer, and record streams whose callbacks run on the main loop's thread.
#pragma once

#include "../shell/result.hpp"

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::pulse {

struct SourceInfo {
    std::string name;
    bool is_monitor = false;
    pa_sample_spec spec{};
    std::string description;  // the server's human-readable name, e.g. "Built-in Audio Analog Stereo"
};

class Connection {
public:
    // `server` empty: the default server of the environment. Never spawns a server.
    static shell::Result<std::shared_ptr<Connection>> open(const std::string& server);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool alive();
    shell::Result<std::string> default_source_name();
    shell::Result<std::string> default_sink_monitor_name();
    shell::Result<SourceInfo> source(const std::string& name);
    shell::Result<std::vector<SourceInfo>> sources();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }
    std::string error_text();  // call with the loop locked

private:
    Connection() = default;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};

// Keeps one live connection to a server and opens a new one once the old has failed (the server went away).
class ConnectionCache {
public:
    explicit ConnectionCache(std::string server) : server_(std::move(server)) {}
    shell::Result<std::shared_ptr<Connection>> get();

private:
    std::string server_;
    std::mutex mu_;
    std::shared_ptr<Connection> conn_;
};

// How much audio one capture delivery carries: the 50 ms over which a level reading is taken, so each delivery
// completes one reading as its audio arrives. Longer deliveries would bunch the readings; shorter ones only add
// wake-ups (two streams at 10 ms woke the client threads about 270 times a second).
inline constexpr std::size_t kCaptureFragmentMs = 50;

// A record stream on one source. `on_data` gets raw interleaved bytes on the main loop's thread, with the loop's
// lock held; `on_error` is called there when the stream fails (e.g. the server dies).
class RecordStream {
public:
    using DataFn = std::function<void(const void* data, std::size_t bytes)>;
    using ErrorFn = std::function<void(const std::string&)>;

    // Connected corked; `start` uncorks. `fragment_frames` sets how much audio each delivery carries.
    static shell::Result<std::unique_ptr<RecordStream>> open(std::shared_ptr<Connection> conn,
                                                             const std::string& source, const pa_sample_spec& spec,
                                                             std::size_t fragment_frames, DataFn on_data,
                                                             ErrorFn on_error);
    ~RecordStream();
    shell::Result<void> start();

private:
    RecordStream() = default;
    static void on_state(pa_stream* s, void* self);
    static void on_read(pa_stream* s, std::size_t bytes, void* self);

    std::shared_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    DataFn on_data_;
    ErrorFn on_error_;
    bool ready_ = false;
};

}  // namespace platform::pulse
