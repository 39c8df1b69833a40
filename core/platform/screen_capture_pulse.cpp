// System audio on Linux: what the default sink plays, read from its monitor source.
#include "pulse.hpp"
#include "screen_capture.hpp"

#include <iostream>

namespace platform {

namespace {

// Capture stream over a PulseAudio record stream on the default sink's monitor. Nothing records
// until start_capture opens the stream, and stop_capture drops it.
class MonitorStream : public CaptureStream {
public:
    MonitorStream(std::shared_ptr<pulse::ConnectionCache> conns, StreamConfiguration config)
        : conns_(std::move(conns)), config_(config) {}

    // Only an Audio output is kept, and a later Audio output replaces the earlier one. Other types
    // are accepted and ignored. It must come before start_capture, because the delivery callbacks
    // copy the output when capture starts.
    shell::Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
        if (type == OutputType::Audio) audio_output_ = std::move(output);
        return {};
    }

    shell::Result<void> start_capture() override {
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        auto monitor = (*conn)->default_sink_monitor_name();
        if (!monitor) return shell::err(monitor.error());
        // The sample spec is float32 little-endian at the configured rate, with the channel count
        // narrowed to the spec's 8-bit field.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config_.sample_rate,
                                  static_cast<std::uint8_t>(config_.channel_count)};
        auto out = audio_output_;
        const std::uint32_t channels = config_.channel_count;
        // Deliveries reuse one buffer list: the main loop's thread is the only one that touches it.
        auto list = std::make_shared<std::vector<AudioBuffer>>(1);
        // The fragment size is in frames. For example, at 48000 Hz with a kCaptureFragmentMs of 10
        // this gives 48000 * 10 / 1000 = 480 frames.
        auto stream = pulse::RecordStream::open(
            *conn, *monitor, pulse::Follow::DefaultMonitor, spec,
            config_.sample_rate * pulse::kCaptureFragmentMs / 1000,
            [out, list, channels](const void* data, std::size_t bytes) {
                // With no audio output registered the data is dropped, but the stream keeps
                // running.
                if (!out) return;
                (*list)[0] = AudioBuffer{channels, static_cast<std::uint32_t>(bytes), data};
                out->did_output_sample_buffer(SampleBuffer{list.get()}, OutputType::Audio);
            },
            [out](const std::string& text) {
                // The error is passed to the output when there is one, and is always logged to
                // stderr, so it stays visible even with no output registered.
                if (out) out->did_stop_with_error(text);
                std::cerr << ("system audio stream error: " + text + "\n") << std::flush;
            });
        if (!stream) return shell::err(stream.error());
        // When start fails, the opened stream is destroyed on return and stream_ keeps its
        // previous value.
        if (auto r = (*stream)->start(); !r) return r;
        stream_ = std::move(stream).value();
        return {};
    }

    shell::Result<void> stop_capture() override {
        // Dropping the stream is the whole stop, and it always reports success.
        stream_.reset();
        return {};
    }

private:
    std::shared_ptr<pulse::ConnectionCache> conns_;
    StreamConfiguration config_;
    std::shared_ptr<StreamOutput> audio_output_;
    std::unique_ptr<pulse::RecordStream> stream_;
};

class PulseScreenCapture : public ScreenCapture {
public:
    PulseScreenCapture(std::string server, std::shared_ptr<Displays> displays)
        : conns_(std::make_shared<pulse::ConnectionCache>(std::move(server))), displays_(std::move(displays)) {}

    shell::Result<ShareableContent> shareable_content() override {
        // The sound server must be reachable: an unreachable server fails the call even when
        // displays are available.
        if (auto conn = conns_->get(); !conn) return shell::err(conn.error());
        // Without a reachable X display there is simply no display to share.
        auto displays = displays_->active_displays();
        if (!displays) return ShareableContent{};
        return ShareableContent{std::move(displays).value()};
    }

    // The filter is ignored, because the monitor records the whole default sink regardless of
    // display or excluded windows.
    std::unique_ptr<CaptureStream> create_stream(const ContentFilter&, const StreamConfiguration& config) override {
        return std::make_unique<MonitorStream>(conns_, config);
    }

private:
    // This cache is passed to every stream created, so all of them draw connections from the same
    // cache.
    std::shared_ptr<pulse::ConnectionCache> conns_;
    std::shared_ptr<Displays> displays_;
};

}  // namespace

std::shared_ptr<ScreenCapture> default_screen_capture() {
    // One process-wide instance on the default server (empty name) and the X11 displays, created
    // on the first call.
    static const std::shared_ptr<ScreenCapture> capture = std::make_shared<PulseScreenCapture>("", x11_displays());
    return capture;
}

// Each call builds a new instance with its own connection cache.
std::shared_ptr<ScreenCapture> pulse_screen_capture(std::string server, std::shared_ptr<Displays> displays) {
    return std::make_shared<PulseScreenCapture>(std::move(server), std::move(displays));
}

}  // namespace platform
