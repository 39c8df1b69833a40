// Audio capture over PulseAudio: input devices are its sources that are not monitors; what the computer plays is
// the monitor of its default sink.
#include "audio_capture.hpp"
#include "pulse.hpp"

#include <algorithm>

namespace platform {

namespace {

// What the computer plays is recorded at this format, whatever the sink's own: the server converts.
constexpr CaptureFormat kMonitorFormat{2, 48000};

// Whether a source of format `f` is read as 16-bit samples (converted here, x / 32767) or as float, which holds 24
// and 32-bit samples without clipping; the server converts whatever the source records into the format asked for.
shell::Result<bool> reads_as_16_bit(pa_sample_format_t f) {
    switch (f) {
        // Only the two 16-bit layouts answer true and every other listed layout is read as float;
        // a value outside these cases becomes an error, so format() and open() refuse such a
        // source instead of opening a stream on it.
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return true;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
        case PA_SAMPLE_U8:
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW: return false;
        default: return shell::err("invalid sample format");
    }
}

// A named device pins the stream to that source; DefaultMonitor, and any value outside the enum,
// leaves the switch and reaches the return below, so every path returns a value.
pulse::Follow follow_of(CaptureTarget::Follow f) {
    switch (f) {
        case CaptureTarget::Follow::Device: return pulse::Follow::Source;
        case CaptureTarget::Follow::DefaultSource: return pulse::Follow::DefaultSource;
        case CaptureTarget::Follow::DefaultMonitor: break;
    }
    return pulse::Follow::DefaultMonitor;
}

class PulseStream : public CaptureStream {
public:
    explicit PulseStream(std::unique_ptr<pulse::RecordStream> s) : stream_(std::move(s)) {}
    shell::Result<void> start() override { return stream_->start(); }

private:
    std::unique_ptr<pulse::RecordStream> stream_;
};

class PulseCapture : public AudioCapture {
public:
    explicit PulseCapture(std::string server) : conns_(std::make_shared<pulse::ConnectionCache>(std::move(server))) {}

    shell::Result<std::vector<InputDevice>> input_devices() override {
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        auto list = (*conn)->sources();
        if (!list) return shell::err(list.error());
        std::vector<InputDevice> out;
        // Monitors are left out; names and descriptions are moved out of the fetched list, which
        // is discarded when the call returns.
        for (auto& s : *list)
            if (!s.is_monitor) out.push_back({std::move(s.name), std::move(s.description)});
        return out;
    }

    std::optional<std::string> default_input() override {
        auto info = default_source();
        // Every failure of default_source (no connection, no default, a monitor as default)
        // becomes nothing, so callers cannot tell them apart.
        if (!info) return std::nullopt;
        return info->name;
    }

    shell::Result<CaptureFormat> format(const CaptureTarget& target) override {
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        // The connection is fetched first even for the monitor, so an unreachable server fails
        // here instead of reporting the fixed stereo 48 kHz format.
        if (target.follow == CaptureTarget::Follow::DefaultMonitor) return kMonitorFormat;
        auto info = source_of(**conn, target);
        if (!info) return shell::err(info.error());
        // The 16-bit answer itself is not needed, since CaptureFormat carries only channels and
        // rate; the call only rejects a source of unknown sample format, the same sources open()
        // refuses.
        if (auto f = reads_as_16_bit(info->spec.format); !f) return shell::err(f.error());
        return CaptureFormat{info->spec.channels, info->spec.rate};
    }

    shell::Result<std::unique_ptr<CaptureStream>> open(const CaptureTarget& target, const CaptureFormat& format,
                                                       FramesCallback frames, EndCallback end) override {
        // Checked before the narrowing cast into the sample spec below: a count of 256 would
        // otherwise wrap to 0.
        if (format.channels == 0 || format.channels > PA_CHANNELS_MAX)
            return shell::err("unsupported channel count: " + std::to_string(format.channels));
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        // For DefaultSource this stays whatever target.device holds; the stream follows the
        // default through follow_of, and only the default source's sample format is looked up
        // below.
        std::string source = target.device;
        bool sixteen_bit = false;
        // sixteen_bit stays false on this branch, so the monitor is always asked for native-endian
        // float.
        if (target.follow == CaptureTarget::Follow::DefaultMonitor) {
            auto monitor = (*conn)->default_sink_monitor_name();
            if (!monitor) return shell::err(monitor.error());
            source = std::move(monitor).value();
        } else {
            auto info = source_of(**conn, target);
            if (!info) return shell::err(info.error());
            auto f = reads_as_16_bit(info->spec.format);
            if (!f) return shell::err(f.error());
            sixteen_bit = *f;
        }
        // Rate and channels come from the caller's format, not the source's own; the server
        // converts into them, and into 16-bit or float as chosen above.
        pa_sample_spec spec{sixteen_bit ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, format.sample_rate,
                            static_cast<std::uint8_t>(format.channels)};
        pulse::RecordStream::DataFn on_bytes;
        if (sixteen_bit) {
            // The scratch buffer grows to the largest delivery and is reused: the main loop's thread alone uses it.
            on_bytes = [fn = std::move(frames), scratch = std::vector<float>()](const void* p, std::size_t n) mutable {
                const auto* in = static_cast<const std::int16_t*>(p);
                // n counts bytes: 960 bytes give 480 samples, and a sample of 16384 becomes about
                // 0.5.
                scratch.resize(n / sizeof(std::int16_t));
                std::transform(in, in + scratch.size(), scratch.begin(),
                               [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
                fn(scratch);
            };
        } else {
            on_bytes = [fn = std::move(frames)](const void* p, std::size_t n) {
                // No copy: the span points into the server's buffer, 1920 bytes giving 480 floats,
                // and it is valid only during the call.
                fn({static_cast<const float*>(p), n / sizeof(float)});
            };
        }
        // The fragment grows with the rate and is at least 1, so a rate of 0 still gives 1 rather
        // than 0.
        const std::size_t fragment = std::max<std::size_t>(1, format.sample_rate * pulse::kCaptureFragmentMs / 1000);
        auto stream = pulse::RecordStream::open(*conn, source, follow_of(target.follow), spec, fragment,
                                                std::move(on_bytes), std::move(end));
        if (!stream) return shell::err(stream.error());
        return std::unique_ptr<CaptureStream>(new PulseStream(std::move(stream).value()));
    }

private:
    // The default source, when it is no monitor: a monitor is what the computer plays, never a microphone.
    shell::Result<pulse::SourceInfo> default_source() {
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        auto name = (*conn)->default_source_name();
        if (!name) return shell::err(name.error());
        auto info = (*conn)->source(*name);
        if (!info) return shell::err(info.error());
        if (info->is_monitor) return shell::err("no default input device");
        return info;
    }

    shell::Result<pulse::SourceInfo> source_of(pulse::Connection& conn, const CaptureTarget& target) {
        // Only Device looks a source up by its exact name; anything else resolves the default
        // source, and callers deal with DefaultMonitor before reaching here.
        if (target.follow == CaptureTarget::Follow::Device) return conn.source(target.device);
        return default_source();
    }

    std::shared_ptr<pulse::ConnectionCache> conns_;
};

}  // namespace

std::shared_ptr<AudioCapture> default_audio_capture() {
    // Created once, on the first call, and shared by every caller with its connection cache;
    // pulse_audio_capture makes a new one each call.
    static const std::shared_ptr<AudioCapture> capture = std::make_shared<PulseCapture>("");
    return capture;
}

std::shared_ptr<AudioCapture> pulse_audio_capture(std::string server) {
    return std::make_shared<PulseCapture>(std::move(server));
}

}  // namespace platform
