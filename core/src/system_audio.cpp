#include "system_audio.hpp"

#include "audio.hpp"

#include "platform/thread.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <iostream>

namespace quorvel::system_audio {

namespace {

void emit_state(shell::AppHandle& app, bool on) {
    app.emit("recording-state", audio::to_json(audio::RecordingState{"system", on ? "on" : "off"}));
}

float float_at(const platform::AudioBuffer& b, std::size_t i) {
    float v = 0.0f;
    std::memcpy(&v, static_cast<const unsigned char*>(b.data) + i * sizeof(float), sizeof(float));
    return v;
}

}  // namespace

std::vector<float> to_mono(const std::vector<platform::AudioBuffer>& buffers) {
    std::vector<float> mono;
    if (buffers.empty()) return mono;
    const auto floats = [](const platform::AudioBuffer& b) -> std::size_t { return b.data ? b.byte_size / 4 : 0; };
    if (buffers.size() > 1 || buffers[0].channels == 1) {
        const std::size_t frames = floats(buffers[0]);
        const float n = static_cast<float>(buffers.size());
        mono.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (const auto& b : buffers) sum += i < floats(b) ? float_at(b, i) : 0.0f;
            mono[i] = sum / n;
        }
        return mono;
    }
    const auto& b = buffers[0];
    const std::size_t c = std::max<std::uint32_t>(b.channels, 1);
    const std::size_t frames = floats(b) / c;
    mono.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) sum += float_at(b, i * c + k);
        mono[i] = sum / static_cast<float>(c);
    }
    return mono;
}

void SystemAudioHandler::did_output_sample_buffer(const platform::SampleBuffer& buffer, platform::OutputType type) {
    if (type != platform::OutputType::Audio || !buffer.audio) return;
    const std::vector<float> mono = to_mono(*buffer.audio);
    {
        std::lock_guard lock(level_mu);
        level_buffer.insert(level_buffer.end(), mono.begin(), mono.end());
        std::size_t taken = 0;
        while (level_buffer.size() - taken >= kLevelWindow) {
            float sum = 0.0f;
            for (std::size_t i = taken; i < taken + kLevelWindow; ++i) sum += level_buffer[i] * level_buffer[i];
            taken += kLevelWindow;
            const float rms = std::sqrt(sum / static_cast<float>(kLevelWindow));
            app->emit("audio-level", audio::to_json(audio::AudioLevel{rms, "system", kCaptureRate}));
        }
        level_buffer.erase(level_buffer.begin(), level_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (!mixer) return;
    std::lock_guard lock(resampler_mu);
    if (!resampler) return;
    auto block = resampler->process(mono);
    if (block && !block->empty()) mixer->send_system(std::move(block).value());
}

void SystemAudioHandler::did_stop_with_error(const std::string& reason) {
    // Routed to the call audio by the page, by the words "screen recording".
    const std::string message = fmt::format("system audio stopped (screen recording stream): {}", reason);
    if (!audio::is_latest(turn, started)) return;
    app->emit("audio-error", audio::to_json(audio::AudioError{message}));
    emit_state(*app, false);
}

namespace {

shell::Result<std::unique_ptr<platform::CaptureStream>> start_capture(platform::ScreenCapture& capture,
                                                                      shell::AppHandle& app,
                                                                      std::optional<mixer::MixerController> mixer,
                                                                      audio::Turn turn, std::uint64_t started) {
    auto content = capture.shareable_content();
    if (!content)
        return shell::err(fmt::format("Couldn't query shareable content (Screen Recording permission required): {}",
                                      content.error()));
    if (content->displays.empty()) return shell::err("no displays available");
    const platform::ContentFilter filter{content->displays.front(), {}};
    platform::StreamConfiguration config;
    config.captures_audio = true;
    config.sample_rate = kCaptureRate;
    config.channel_count = 2;

    auto handler = std::make_shared<SystemAudioHandler>();
    if (mixer) {
        auto r = resampler::PcmResampler::create(kCaptureRate, 1);
        if (r) handler->resampler.emplace(std::move(r).value());
        else std::cerr << ("system_audio resampler init failed: " + r.error() + "\n") << std::flush;
    }
    handler->app = &app;
    handler->level_buffer.reserve(4 * kLevelWindow);
    handler->mixer = std::move(mixer);
    handler->turn = std::move(turn);
    handler->started = started;

    auto stream = capture.create_stream(filter, config);
    (void)stream->add_stream_output(handler, platform::OutputType::Audio);
    // Named as this capture's, as its end is: the page tells the sources' errors apart by these words.
    if (auto started = stream->start_capture(); !started)
        return shell::err(fmt::format("system audio (screen recording stream) did not start: {}", started.error()));
    return stream;
}

}  // namespace

void run_thread(shell::Receiver<SystemAudioCommand> rx, shell::AppHandle& app,
                std::shared_ptr<platform::ScreenCapture> capture, audio::Turn turn) {
    std::unique_ptr<platform::CaptureStream> current;
    while (auto cmd = rx.recv()) {
        if (current) {
            (void)current->stop_capture();
            current.reset();
        }
        auto* start = std::get_if<StartCommand>(&*cmd);
        if (!start) continue;
        if (start->announced) start->announced->wait(false);
        auto stream = start_capture(*capture, app, std::move(start->mixer), turn, start->turn);
        if (stream) {
            current = std::move(stream).value();
            continue;
        }
        std::cerr << ("system audio start failed: " + stream.error() + "\n") << std::flush;
        if (!audio::is_latest(turn, start->turn)) continue;  // a newer start or stop has said "on" or "off" since
        app.emit("audio-error", audio::to_json(audio::AudioError{stream.error()}));
        emit_state(app, false);
    }
}

SystemAudioController SystemAudioController::spawn(shell::AppHandle& app,
                                                   std::shared_ptr<platform::ScreenCapture> capture) {
    auto [tx, rx] = shell::unbounded_channel<SystemAudioCommand>();
    auto turn = audio::new_turn();
    platform::spawn_detached(run_thread, std::move(rx), std::ref(app), std::move(capture), turn);
    return SystemAudioController{std::move(tx), std::move(turn)};
}

shell::Result<void> SystemAudioController::send(SystemAudioCommand cmd) const {
    if (!tx.send(std::move(cmd)))
        return shell::err(fmt::format("system audio thread disconnected: {}", audio::kClosedChannel));
    return {};
}

shell::Result<void> start_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app) {
    return audio::announce_start(app, emit_state, ctrl.turn, [&](auto mixer, auto announced, std::uint64_t turn) {
        return ctrl.send(StartCommand{std::move(mixer), std::move(announced), turn});
    });
}

shell::Result<void> stop_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app) {
    ctrl.turn->fetch_add(1);
    auto r = ctrl.send(StopCommand{});
    if (r) emit_state(app, false);
    return r;
}

}  // namespace quorvel::system_audio
