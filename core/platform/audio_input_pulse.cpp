// The audio input layer over PulseAudio.
#include "audio_input.hpp"
#include "pulse.hpp"

#include <mutex>

namespace platform {

// Each enumerator has its own name; the "?" after the switch is reached only by a value outside
// the enum.
std::string_view short_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "?";
}

namespace {

// The format a stream on a source of format `f` delivers. The server converts whatever the source records into
// the format the stream asks for: 16-bit sources are read as 16-bit, every other one as float, which holds 24 and
// 32-bit samples without clipping.
shell::Result<SampleFormat> format_of(pa_sample_format_t f) {
    // Only the two 16-bit layouts map to I16; any unlisted sample format is an error, so
    // default_input_config fails for such a source.
    switch (f) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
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
        case PA_SAMPLE_ULAW: return SampleFormat::F32;
        default: return shell::err("invalid sample format");
    }
}

class PulseInputStream : public InputStream {
public:
    explicit PulseInputStream(std::unique_ptr<pulse::RecordStream> s) : stream_(std::move(s)) {}
    shell::Result<void> play() override { return stream_->start(); }

private:
    std::unique_ptr<pulse::RecordStream> stream_;
};

// Holds the source's info as it was when listed: name, description and supports_input answer from
// that copy without a server call, while default_input_config asks the server again.
class PulseSource : public AudioDevice {
public:
    // `follow`: a stream stays on this source (one chosen by name), or follows the default source (the default).
    PulseSource(std::shared_ptr<pulse::ConnectionCache> conns, pulse::SourceInfo info, pulse::Follow follow)
        : conns_(std::move(conns)), info_(std::move(info)), follow_(follow) {}

    shell::Result<std::string> name() const override { return info_.name; }
    std::string description() const override { return info_.description; }
    // devices() lists monitors too, so this is how callers tell them apart.
    bool supports_input() const override { return !info_.is_monitor; }

    shell::Result<StreamConfig> default_input_config() override {
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        // Looked up again by name so the configuration is the source's current spec; a source gone
        // since it was listed fails here.
        auto info = (*conn)->source(info_.name);
        if (!info) return shell::err(info.error());
        auto format = format_of(info->spec.format);
        if (!format) return shell::err(format.error());
        return StreamConfig{info->spec.channels, info->spec.rate, *format};
    }

    shell::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback data,
                                                                   StreamErrorCallback error) override {
        // Checked before the narrowing cast into the spec below: 256 channels would otherwise wrap
        // to 0.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX)
            return shell::err("unsupported channel count: " + std::to_string(config.channels));
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        pulse::RecordStream::DataFn on_bytes;
        // The alternative held in data decides the sample type, not config.sample_format: index 0
        // asks the server for 16-bit, index 2 keeps the float spec set above.
        switch (data.index()) {
            case 0:
                spec.format = PA_SAMPLE_S16NE;
                on_bytes = [fn = std::get<0>(std::move(data))](const void* p, std::size_t n) {
                    fn({static_cast<const std::int16_t*>(p), n / sizeof(std::int16_t)});
                };
                break;
            // Refused before any record stream is opened.
            case 1: return shell::err("the sound server has no unsigned 16-bit sample format");
            default:
                on_bytes = [fn = std::get<2>(std::move(data))](const void* p, std::size_t n) {
                    fn({static_cast<const float*>(p), n / sizeof(float)});
                };
        }
        // At least 1 even when the rate is 0; otherwise it grows with the rate.
        const std::size_t fragment = std::max<std::size_t>(1, config.sample_rate * pulse::kCaptureFragmentMs / 1000);
        // For the default device follow_ is DefaultSource, so the stream follows the default
        // beyond the name looked up when the device was made.
        auto stream = pulse::RecordStream::open(*conn, info_.name, follow_, spec, fragment, std::move(on_bytes),
                                                std::move(error));
        if (!stream) return shell::err(stream.error());
        return std::unique_ptr<InputStream>(new PulseInputStream(std::move(stream).value()));
    }

private:
    // Shared with the host and every device it made, so they all use one connection cache.
    std::shared_ptr<pulse::ConnectionCache> conns_;
    pulse::SourceInfo info_;
    pulse::Follow follow_;
};

class PulseHost : public AudioHost {
public:
    explicit PulseHost(std::string server) : conns_(std::make_shared<pulse::ConnectionCache>(std::move(server))) {}

    std::shared_ptr<AudioDevice> default_input_device() override {
        auto conn = conns_->get();
        // Every failure, from no connection to no default name, gives nullptr rather than an
        // error.
        if (!conn) return nullptr;
        auto name = (*conn)->default_source_name();
        if (!name) return nullptr;
        auto info = (*conn)->source(*name);
        // A monitor is what the computer plays, never a microphone.
        if (!info || info->is_monitor) return nullptr;
        // Made with Follow::DefaultSource, unlike the devices of devices(), so its streams follow
        // the default as it changes.
        return std::make_shared<PulseSource>(conns_, std::move(info).value(), pulse::Follow::DefaultSource);
    }

    shell::Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
        auto conn = conns_->get();
        if (!conn) return shell::err(conn.error());
        auto list = (*conn)->sources();
        if (!list) return shell::err(list.error());
        std::vector<std::shared_ptr<AudioDevice>> out;
        // Every source, monitors included, each pinned to itself with Follow::Source; callers
        // check supports_input.
        for (auto& s : *list) out.push_back(std::make_shared<PulseSource>(conns_, std::move(s), pulse::Follow::Source));
        return out;
    }

private:
    std::shared_ptr<pulse::ConnectionCache> conns_;
};

}  // namespace

std::shared_ptr<AudioHost> default_host() {
    // Built once on the first call and shared by every caller; pulse_host instead makes a new host
    // and cache each call.
    static const std::shared_ptr<AudioHost> host = std::make_shared<PulseHost>("");
    return host;
}

std::shared_ptr<AudioHost> pulse_host(std::string server) { return std::make_shared<PulseHost>(std::move(server)); }

}  // namespace platform
