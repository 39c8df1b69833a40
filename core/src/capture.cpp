#include "capture.hpp"

#include "audio.hpp"

#include <cmath>

namespace quorvel::capture {

bool report_end(shell::AppHandle& app, EmitState emit_state, const Turn& turn, std::uint64_t mine,
                const std::string& message) {
    if (!is_latest(turn, mine)) return false;
    const char* source = emit_state == &audio::emit_state ? "mic" : "system";
    app.emit("audio-error", audio::to_json(audio::AudioError{message, source}));
    emit_state(app, false);
    return true;
}

void Sink::process(std::span<const float> samples) {
    level_buffer.insert(level_buffer.end(), samples.begin(), samples.end());
    if (level_window > 0) {
        std::size_t taken = 0;
        while (level_buffer.size() - taken >= level_window) {
            float sum = 0.0f;
            for (std::size_t i = taken; i < taken + level_window; ++i) sum += level_buffer[i] * level_buffer[i];
            taken += level_window;
            const float rms = std::sqrt(sum / static_cast<float>(level_window));
            app->emit("audio-level", audio::to_json(audio::AudioLevel{rms, source, sample_rate}));
        }
        level_buffer.erase(level_buffer.begin(), level_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (resampler && mixer) {
        auto block = resampler->process(samples);
        if (block && !block->empty()) (void)mixer->send(std::move(block).value());
    }
}

Sink make_sink(shell::AppHandle& app, std::string source, std::uint32_t rate, std::uint32_t channels,
               std::optional<shell::Sender<PcmBlock>> mixer,
               const std::function<void(const std::string&)>& resampler_failed) {
    Sink sink;
    if (mixer) {
        auto r = resampler::PcmResampler::create(rate, channels);
        if (r) sink.resampler.emplace(std::move(r).value());
        else resampler_failed(r.error());
    }
    sink.app = &app;
    sink.source = std::move(source);
    sink.sample_rate = rate;
    sink.level_window = std::size_t(channels) * (rate / 20);
    sink.level_buffer.reserve(4 * sink.level_window);
    sink.mixer = std::move(mixer);
    return sink;
}

}  // namespace quorvel::capture
