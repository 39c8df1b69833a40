#include "system_audio.hpp"

#include "audio.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <iostream>

namespace quorvel::system_audio {

namespace {

constexpr std::string_view kThread = "system audio thread";

void emit_state(shell::AppHandle& app, bool on) {
    app.emit("recording-state", audio::to_json(audio::RecordingState{"system", on ? "on" : "off"}));
}

float float_at(const platform::AudioBuffer& b, std::size_t i) {
    float v = 0.0f;
    std::memcpy(&v, static_cast<const unsigned char*>(b.data) + i * sizeof(float), sizeof(float));
    return v;
}

}  // namespace

void to_mono(const std::vector<platform::AudioBuffer>& buffers, std::vector<float>& mono) {
    mono.clear();
    if (buffers.empty()) return;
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
        return;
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
}

void SystemAudioHandler::did_output_sample_buffer(const platform::SampleBuffer& buffer, platform::OutputType type) {
    // The stream's delivery thread: no lock of ours, no waiting, nothing allocated but the events and the blocks.
    if (type != platform::OutputType::Audio || !buffer.audio) return;
    to_mono(*buffer.audio, mono);
    sink.process(mono);
}

void SystemAudioHandler::did_stop_with_error(const std::string& reason) {
    // Routed to the call audio by the page, by the words "screen recording".
    const std::string message = fmt::format("system audio stopped (screen recording stream): {}", reason);
    (void)capture::report_end(*sink.app, emit_state, turn, started, message);
}

namespace {

shell::Result<std::unique_ptr<platform::CaptureStream>> start_capture(platform::ScreenCapture& capture,
                                                                      shell::AppHandle& app,
                                                                      std::optional<mixer::MixerController> mixer,
                                                                      capture::Turn turn, std::uint64_t started) {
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
    std::optional<shell::Sender<PcmBlock>> to_mixer;
    if (mixer) to_mixer = mixer->sys_tx;
    handler->sink = capture::make_sink(app, "system", kCaptureRate, 1, std::move(to_mixer), [](const std::string& e) {
        std::cerr << ("system_audio resampler init failed: " + e + "\n") << std::flush;
    });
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
                std::shared_ptr<platform::ScreenCapture> capture, capture::Turn turn) {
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
        // Silent when a newer start or stop has said "on" or "off" since.
        (void)capture::report_end(app, emit_state, turn, start->turn, stream.error());
    }
}

SystemAudioController SystemAudioController::spawn(shell::AppHandle& app,
                                                   std::shared_ptr<platform::ScreenCapture> capture) {
    auto [tx, turn] = capture::spawn_thread<SystemAudioCommand>(run_thread, app, std::move(capture));
    return SystemAudioController{std::move(tx), std::move(turn)};
}

shell::Result<void> SystemAudioController::send(SystemAudioCommand cmd) const {
    return capture::queue(tx, kThread, std::move(cmd));
}

shell::Result<void> start_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app) {
    return capture::announce_start(app, emit_state, ctrl.turn, [&](auto mixer, auto announced, std::uint64_t turn) {
        return ctrl.send(StartCommand{std::move(mixer), std::move(announced), turn});
    });
}

shell::Result<void> stop_system_audio(const SystemAudioController& ctrl, shell::AppHandle& app) {
    return capture::queue_stop<SystemAudioCommand>(ctrl.tx, ctrl.turn, kThread, StopCommand{}, app, emit_state);
}

}  // namespace quorvel::system_audio
