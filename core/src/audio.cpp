#include "audio.hpp"

#include "platform/thread.hpp"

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
shell::OJson to_json(const AudioError& v) { return shell::OJson{{"message", v.message}}; }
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
    app.emit("audio-error", to_json(AudioError{message}));
}

void emit_state(shell::AppHandle& app, bool on) {
    app.emit("recording-state", to_json(RecordingState{"mic", on ? "on" : "off"}));
}

void StreamState::process_f32(std::span<const float> samples) {
    if (paused->load(std::memory_order_relaxed)) return;
    level_buffer.insert(level_buffer.end(), samples.begin(), samples.end());
    if (level_window > 0) {
        std::size_t taken = 0;
        while (level_buffer.size() - taken >= level_window) {
            float sum = 0.0f;
            for (std::size_t i = taken; i < taken + level_window; ++i) sum += level_buffer[i] * level_buffer[i];
            taken += level_window;
            const float rms = std::sqrt(sum / static_cast<float>(level_window));
            app->emit("audio-level", to_json(AudioLevel{rms, "mic", sample_rate}));
        }
        level_buffer.erase(level_buffer.begin(), level_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (resampler && mixer) {
        auto block = resampler->process(samples);
        if (block && !block->empty()) (void)mixer->mic_tx.send(std::move(block).value());
    }
}

namespace {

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
                                                                  const Turn& turn) {
    auto device = choose_device(host, start.device);
    if (!device) return shell::err(device.error());
    auto config = (*device)->default_input_config();
    if (!config) return shell::err(fmt::format("default_input_config failed: {}", config.error()));

    auto cb = std::make_shared<CallbackState>();
    StreamState& st = cb->state;
    if (start.mixer) {
        auto r = resampler::PcmResampler::create(config->sample_rate, config->channels);
        if (r) st.resampler.emplace(std::move(r).value());
        else emit_error(app, fmt::format("resampler init failed: {}", r.error()));
    }
    st.app = &app;
    st.level_window = std::size_t(config->channels) * (config->sample_rate / 20);
    st.level_buffer.reserve(4 * st.level_window);
    st.paused = paused;
    st.mixer = std::move(start.mixer);
    st.sample_rate = config->sample_rate;

    // A stream that ends by itself (its device went, the server failed) ends the microphone: the page hears it.
    auto on_end = [&app, turn, mine = start.turn](const std::string& reason) {
        const std::string message = fmt::format("microphone stopped: {}", reason);
        if (!is_latest(turn, mine)) {
            std::cerr << ("audio error (overtaken): " + message + "\n") << std::flush;
            return;
        }
        emit_error(app, message);
        emit_state(app, false);
    };
    auto stream = build_stream(**device, *config, std::move(cb), std::move(on_end));
    if (!stream) return shell::err(stream.error());
    if (auto played = (*stream)->play(); !played)
        return shell::err(fmt::format("stream.play failed: {}", played.error()));
    return stream;
}

}  // namespace

void run_audio_thread(shell::Receiver<AudioCommand> rx, shell::AppHandle& app,
                      std::shared_ptr<platform::AudioHost> host, Turn turn) {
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
            if (stream) {
                current = std::move(stream).value();
            } else if (is_latest(turn, mine)) {
                // "on" went out when the start was queued: the page learns that nothing records.
                emit_error(app, stream.error());
                emit_state(app, false);
            } else {
                std::cerr << ("audio error (overtaken): " + stream.error() + "\n") << std::flush;
            }
        }
    }
}

AudioController AudioController::spawn(shell::AppHandle& app, std::shared_ptr<platform::AudioHost> host) {
    auto [tx, rx] = shell::unbounded_channel<AudioCommand>();
    auto turn = new_turn();
    platform::spawn_detached(run_audio_thread, std::move(rx), std::ref(app), std::move(host), turn);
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

shell::Result<void> queue(const AudioController& ctrl, AudioCommand cmd) {
    if (!ctrl.tx.send(std::move(cmd))) return shell::err(fmt::format("audio thread disconnected: {}", kClosedChannel));
    return {};
}

}  // namespace

shell::Result<void> start_mic(const AudioController& ctrl, shell::AppHandle& app, std::optional<std::string> device) {
    return announce_start(app, emit_state, ctrl.turn, [&](auto mixer, auto announced, std::uint64_t turn) {
        return queue(ctrl, StartCommand{std::move(device), std::move(mixer), std::move(announced), turn});
    });
}

shell::Result<void> stop_mic(const AudioController& ctrl, shell::AppHandle& app) {
    ctrl.turn->fetch_add(1);
    auto r = queue(ctrl, StopCommand{});
    if (r) emit_state(app, false);
    return r;
}

shell::Result<void> pause_mic(const AudioController& ctrl) { return queue(ctrl, PauseCommand{}); }
shell::Result<void> resume_mic(const AudioController& ctrl) { return queue(ctrl, ResumeCommand{}); }

}  // namespace quorvel::audio
