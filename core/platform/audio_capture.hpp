// Audio capture from the sound server: its input devices, and record streams that follow what they were opened on
// (a chosen device, the default source, or the default sink's monitor, which is what the computer plays) and hand
// interleaved float frames to a callback on the server's own callback thread. Releasing a stream closes it.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct InputDevice {
    std::string name;         // exact and unique: what a capture is opened on
    std::string description;  // what the user knows it as; several devices may share one, and it may be empty
};

// What a stream records.
struct CaptureTarget {
    enum class Follow {
        Device,         // the device named `device`, and no other: the stream ends when it goes
        DefaultSource,  // the default input device, as it changes; the stream ends when the default is a monitor
        DefaultMonitor  // the default sink's monitor, as the default sink changes
    };
    Follow follow = Follow::DefaultSource;
    std::string device;  // Follow::Device only
};

struct CaptureFormat {
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;  // Hz
};

// Whole interleaved frames in the stream's format, valid during the call only.
using FramesCallback = std::function<void(std::span<const float>)>;
// Called once, on the server's callback thread, when a started stream ends by itself (its device went, the sound
// server failed), with the reason; nothing is delivered after it.
using EndCallback = std::function<void(const std::string&)>;

class CaptureStream {
public:
    virtual ~CaptureStream() = default;  // stops and closes: no callback runs once it has returned
    // Nothing is delivered before.
    virtual shell::Result<void> start() = 0;
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // The input devices (never a monitor), in the platform's order.
    virtual shell::Result<std::vector<InputDevice>> input_devices() = 0;
    // The default input device's name; nothing when there is none, it is a monitor, or the server is unreachable.
    virtual std::optional<std::string> default_input() = 0;
    // The format a stream on `target` delivers: a device's own channels and rate, 48 kHz stereo for the monitor.
    virtual shell::Result<CaptureFormat> format(const CaptureTarget& target) = 0;
    // A stream on `target` in `format`, delivering nothing until it starts.
    virtual shell::Result<std::unique_ptr<CaptureStream>> open(const CaptureTarget& target, const CaptureFormat& format,
                                                               FramesCallback frames, EndCallback end) = 0;
};

// The sound server of the environment (PulseAudio, or PipeWire's PulseAudio server). No call waits on the server
// longer than about two seconds.
std::shared_ptr<AudioCapture> default_audio_capture();
// The same for a server at `server` (a PulseAudio server string such as "unix:/path/native").
std::shared_ptr<AudioCapture> pulse_audio_capture(std::string server);

}  // namespace platform
