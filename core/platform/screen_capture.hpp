// Capture of what the computer plays, shaped like a screen-capture framework's audio path: shareable content
// (the displays), a content filter on one display, a stream configuration, and sample buffers handed to an
// output handler on the stream's own delivery thread.
#pragma once

#include "displays.hpp"

#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

// One buffer of an audio buffer list: little-endian 32-bit floats, `channels` interleaved.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byte_size = 0;
    const void* data = nullptr;
};

// `audio` is empty-handed (nullptr) for a sample buffer without an audio buffer list.
struct SampleBuffer {
    const std::vector<AudioBuffer>* audio = nullptr;
};

enum class OutputType { Screen, Audio };

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void did_output_sample_buffer(const SampleBuffer& buffer, OutputType type) = 0;
    // The stream stopped by itself after it started (the sound server failed), on the delivery thread; nothing is
    // delivered after it.
    virtual void did_stop_with_error(const std::string& reason) {}
};

struct ShareableContent {
    std::vector<DisplayInfo> displays;  // in the platform's order
};

struct ContentFilter {
    DisplayInfo display;
    std::vector<std::uint32_t> excluded_windows;
};

struct StreamConfiguration {
    bool captures_audio = false;
    std::uint32_t sample_rate = 48000;
    std::uint32_t channel_count = 2;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;  // releases without stopping first
    virtual shell::Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) = 0;
    // Both wait for the outcome.
    virtual shell::Result<void> start_capture() = 0;
    virtual shell::Result<void> stop_capture() = 0;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    virtual shell::Result<ShareableContent> shareable_content() = 0;
    virtual std::unique_ptr<CaptureStream> create_stream(const ContentFilter& filter,
                                                         const StreamConfiguration& config) = 0;
};

// The Linux stand-in: the displays of X11 and the monitor of the sound server's default sink, recorded as float;
// when the default sink changes, the stream moves to the new default's monitor.
std::shared_ptr<ScreenCapture> default_screen_capture();
// The same against a given PulseAudio server and display source.
std::shared_ptr<ScreenCapture> pulse_screen_capture(std::string server, std::shared_ptr<Displays> displays);

}  // namespace platform
