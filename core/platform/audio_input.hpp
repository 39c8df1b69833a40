// The audio input layer: a host with input devices, their default configuration, and input streams that call a
// data callback on the layer's own I/O thread. Releasing a stream closes it.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The short name of a format, e.g. "I32".
std::string_view short_name(SampleFormat f);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;  // Hz
    SampleFormat sample_format = SampleFormat::F32;
};

// One callback per sample type; the variant chosen is the sample type the stream delivers. Buffers hold whole
// interleaved frames and are valid during the call only.
using InputDataCallback =
    std::variant<std::function<void(std::span<const std::int16_t>)>,
                 std::function<void(std::span<const std::uint16_t>)>, std::function<void(std::span<const float>)>>;
// Called once, on the layer's I/O thread, when a stream that played ends by itself (its device went, the sound server
// failed), with the reason; the stream delivers nothing after it.
using StreamErrorCallback = std::function<void(const std::string&)>;

class InputStream {
public:
    virtual ~InputStream() = default;  // stops and closes
    virtual shell::Result<void> play() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // The platform's exact, unique name of the device, by which it is chosen.
    virtual shell::Result<std::string> name() const = 0;
    // What the user knows the device as; several devices may share one. Empty when the platform has none.
    virtual std::string description() const = 0;
    virtual bool supports_input() const = 0;
    virtual shell::Result<StreamConfig> default_input_config() = 0;
    // Channels and rate from `config`, the layer's default buffer size, the sample type of `data`.
    virtual shell::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                           InputDataCallback data,
                                                                           StreamErrorCallback error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // nullptr when there is none (or the sound server cannot be reached).
    virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
    // Every device, in the platform's order.
    virtual shell::Result<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
};

// The sound server's host (PulseAudio). Input devices are its sources that are not monitors; the default input
// device is its default source, whose own sample spec is the default configuration. A stream on a device of
// `devices` stays on that device; one on the default input device follows the default source as it changes, and
// ends when the default becomes a monitor. No call waits on the server longer than about two seconds.
std::shared_ptr<AudioHost> default_host();
// The same for a server at `server` (a PulseAudio server string such as "unix:/path/native").
std::shared_ptr<AudioHost> pulse_host(std::string server);

}  // namespace platform
