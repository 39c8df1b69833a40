#include "audio.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iostream>

namespace quorvel::audio {

shell::OJson to_json(const AudioLevel& v) {
    shell::OJson j;
    j["rms"] = v.rms;
    j["source"] = v.source;
    j["sample_rate"] = v.sample_rate;
    return j;
}
shell::OJson to_json(const AudioError& v) {
    shell::OJson j;
    j["message"] = v.message;
    j["source"] = v.source;
    return j;
}
shell::OJson to_json(const RecordingState& v) {
    shell::OJson j;
    j["source"] = v.source;
    j["state"] = v.state;
    return j;
}
shell::OJson to_json(const DeviceInfo& v) {
    shell::OJson j;
    j["id"] = v.id;
    j["name"] = v.name;
    j["is_default"] = v.is_default;
    j["description"] = v.description;
    return j;
}

void emit_error(shell::AppHandle& app, const std::string& message) {
    // One write per line: the two captures report from threads of their own, and their lines must not mix.
    std::cerr << ("audio error: " + message + "\n") << std::flush;
    app.emit("audio-error", to_json(AudioError{message, "mic"}));
}

void emit_state(shell::AppHandle& app, bool on) {
    app.emit("recording-state", to_json(RecordingState{"mic", on ? "on" : "off"}));
}

void StreamState::process_f32(std::span<const float> samples) {
    if (paused->load(std::memory_order_relaxed)) return;
    sink.process(samples);
}

namespace {

// A start that failed or a stream that ended: "audio error: {}" on standard error and the page told, or, when a
// newer command has overtaken it, only the line.
void report_failure(shell::AppHandle& app, const capture::Turn& turn, std::uint64_t mine, const std::string& message) {
    if (!capture::is_latest(turn, mine)) {
        std::cerr << ("audio error (overtaken): " + message + "\n") << std::flush;
        return;
    }
    emit_error(app, message);
    emit_state(app, false);
}

// What the data callback of one stream owns: its state and, for 16-bit streams, the conversion scratch buffer.
struct CallbackState {
    StreamState state;
    std::vector<float> scratch;
};

shell::Result<std::shared_ptr<platform::AudioDevice>> choose_device(platform::AudioHost& host,
                                                                    const std::optional<std::string>& name) {
    if (!name) {
        auto dev = host.default_input_device();
        if (!dev) return shell::err("no default input device");
        return dev;
    }
    auto devices = host.devices();
    if (!devices) return shell::err(devices.error());
    for (auto& d : *devices) {
        if (!d->supports_input()) continue;
        auto n = d->name();
        if (n && *n == *name) return d;
    }
    return shell::err(fmt::format("input device not found: {}", *name));
}

template <class Sample, float (*convert)(Sample)>
std::function<void(std::span<const Sample>)> converting_callback(std::shared_ptr<CallbackState> cb) {
    return [cb = std::move(cb)](std::span<const Sample> in) {
        // Real-time I/O thread: no lock of ours, no waiting, no logging; the scratch buffer is reused.
        cb->scratch.clear();
        for (Sample x : in) cb->scratch.push_back(convert(x));
        cb->state.process_f32(cb->scratch);
    };
}

shell::Result<std::unique_ptr<platform::InputStream>> build_stream(platform::AudioDevice& device,
                                                                   const platform::StreamConfig& config,
                                                                   std::shared_ptr<CallbackState> cb,
                                                                   platform::StreamErrorCallback on_end) {
    using platform::SampleFormat;
    platform::InputDataCallback data;
    switch (config.sample_format) {
        case SampleFormat::I16: data = converting_callback<std::int16_t, i16_to_f32>(std::move(cb)); break;
        case SampleFormat::U16: data = converting_callback<std::uint16_t, u16_to_f32>(std::move(cb)); break;
        case SampleFormat::F32:
            data = std::function<void(std::span<const float>)>([cb = std::move(cb)](std::span<const float> in) {
                // Real-time I/O thread: no lock of ours, no waiting, no logging; the buffer is used as delivered.
                cb->state.process_f32(in);
            });
            break;
        default:
            return shell::err(fmt::format("unsupported sample format: {}", platform::short_name(config.sample_format)));
    }
    return device.build_input_stream(config, std::move(data), std::move(on_end));
}

shell::Result<std::unique_ptr<platform::InputStream>> open_stream(platform::AudioHost& host, shell::AppHandle& app,
                                                                  StartCommand start,
                                                                  const std::shared_ptr<std::atomic<bool>>& paused,
                                                                  const capture::Turn& turn) {
    auto device = choose_device(host, start.device);
    if (!device) return shell::err(device.error());
    auto config = (*device)->default_input_config();
    if (!config) return shell::err(fmt::format("default_input_config failed: {}", config.error()));

    auto cb = std::make_shared<CallbackState>();
    std::optional<shell::Sender<PcmBlock>> mixer;
    if (start.mixer) mixer = start.mixer->mic_tx;
    cb->state.sink = capture::make_sink(
        app, "mic", config->sample_rate, config->channels, std::move(mixer),
        [&app](const std::string& reason) { emit_error(app, fmt::format("resampler init failed: {}", reason)); });
    cb->state.paused = paused;

    // A stream that ends by itself (its device went, the server failed) ends the microphone: the page hears it.
    auto on_end = [&app, turn, mine = start.turn](const std::string& reason) {
        const std::string message = fmt::format("microphone stopped: {}", reason);
        report_failure(app, turn, mine, message);
    };
    auto stream = build_stream(**device, *config, std::move(cb), std::move(on_end));
    if (!stream) return shell::err(stream.error());
    if (auto played = (*stream)->play(); !played)
        return shell::err(fmt::format("stream.play failed: {}", played.error()));
    return stream;
}

}  // namespace

void run_audio_thread(shell::Receiver<AudioCommand> rx, shell::AppHandle& app,
                      std::shared_ptr<platform::AudioHost> host, capture::Turn turn) {
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::InputStream> current;
    while (auto cmd = rx.recv()) {
        if (std::holds_alternative<PauseCommand>(*cmd)) {
            paused->store(true, std::memory_order_relaxed);
        } else if (std::holds_alternative<ResumeCommand>(*cmd)) {
            paused->store(false, std::memory_order_relaxed);
        } else if (std::holds_alternative<StopCommand>(*cmd)) {
            current.reset();
        } else {
            current.reset();
            paused->store(false, std::memory_order_relaxed);
            if (auto& a = std::get<StartCommand>(*cmd).announced) a->wait(false);
            const std::uint64_t mine = std::get<StartCommand>(*cmd).turn;
            auto stream = open_stream(*host, app, std::get<StartCommand>(std::move(*cmd)), paused, turn);
            // "on" went out when the start was queued: the page learns that nothing records.
            if (stream) current = std::move(stream).value();
            else report_failure(app, turn, mine, stream.error());
        }
    }
}

AudioController AudioController::spawn(shell::AppHandle& app, std::shared_ptr<platform::AudioHost> host) {
    auto [tx, turn] = capture::spawn_thread<AudioCommand>(run_audio_thread, app, std::move(host));
    return AudioController{std::move(tx), std::move(turn)};
}

shell::Result<std::vector<DeviceInfo>> enumerate_audio_devices(platform::AudioHost& host) {
    // The list first: when the server does not answer, its error is the reply, without a second wait for the default.
    auto devices = host.devices();
    if (!devices) return shell::err(devices.error());
    std::optional<std::string> default_name;
    if (auto dev = host.default_input_device()) {
        if (auto n = dev->name()) default_name = *n;
    }
    std::vector<DeviceInfo> out;
    for (auto& d : *devices) {
        if (!d->supports_input()) continue;
        auto n = d->name();
        if (!n) continue;
        std::string description = d->description();
        if (description.empty()) description = *n;
        out.push_back(DeviceInfo{*n, *n, default_name && *default_name == *n, std::move(description)});
    }
    return out;
}

namespace {

constexpr std::string_view kThread = "audio thread";

shell::Result<void> queue(const AudioController& ctrl, AudioCommand cmd) {
    return capture::queue(ctrl.tx, kThread, std::move(cmd));
}

}  // namespace

shell::Result<void> start_mic(const AudioController& ctrl, shell::AppHandle& app, std::optional<std::string> device) {
    return capture::announce_start(app, emit_state, ctrl.turn, [&](auto mixer, auto announced, std::uint64_t turn) {
        return queue(ctrl, StartCommand{std::move(device), std::move(mixer), std::move(announced), turn});
    });
}

shell::Result<void> stop_mic(const AudioController& ctrl, shell::AppHandle& app) {
    return capture::queue_stop<AudioCommand>(ctrl.tx, ctrl.turn, kThread, StopCommand{}, app, emit_state);
}

shell::Result<void> pause_mic(const AudioController& ctrl) { return queue(ctrl, PauseCommand{}); }
shell::Result<void> resume_mic(const AudioController& ctrl) { return queue(ctrl, ResumeCommand{}); }

}  // namespace quorvel::audio
