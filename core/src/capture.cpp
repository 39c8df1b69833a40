#include "capture.hpp"

#include "platform/thread.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iostream>

namespace quorvel::capture {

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

void emit_state(shell::AppHandle& app, const Source& source, bool on) {
    app.emit("recording-state", to_json(RecordingState{std::string(source.tag), on ? "on" : "off"}));
}

namespace {

std::string with(std::string_view text, const std::string& reason) { return fmt::format(fmt::runtime(text), reason); }

// One write per line: the two captures report from threads of their own, and their lines must not mix.
void write_line(std::string line) {
    line += '\n';
    std::cerr << line << std::flush;
}

void emit_error(shell::AppHandle& app, const Source& source, const std::string& message) {
    app.emit("audio-error", to_json(AudioError{message, std::string(source.tag)}));
}

// A start that failed, or a stream that ended by itself: the line on standard error, then, unless a newer start or
// stop has been queued since (whose "on" or "off" the page shows now), "audio-error" and "off".
void report_end(shell::AppHandle& app, const Source& source, const Turn& turn, std::uint64_t mine, std::string line,
                const std::string& message) {
    write_line(std::move(line));
    if (!is_latest(turn, mine)) return;
    emit_error(app, source, message);
    emit_state(app, source, false);
}

shell::Result<std::unique_ptr<platform::CaptureStream>> open_stream(const Source& source,
                                                                    platform::AudioCapture& capture,
                                                                    shell::AppHandle& app, StartCommand start,
                                                                    const std::shared_ptr<std::atomic<bool>>& paused,
                                                                    const Turn& turn) {
    auto target = source.choose(capture, start.device);
    if (!target) return shell::err(target.error());
    auto format = capture.format(*target);
    if (!format) return shell::err(with(source.format_failed, format.error()));

    std::optional<shell::Sender<PcmBlock>> mixer;
    if (start.mixer) mixer = (*start.mixer).*source.channel;
    auto sink = std::make_shared<Sink>(make_sink(app, source, *format, std::move(mixer)));
    sink->paused = paused;

    // The sound server's callback thread: no waiting, no logging; the buffer is used as delivered.
    auto frames = [sink](std::span<const float> in) { sink->process(in); };
    // A stream that ends by itself (its device went, the server failed) ends the source: the page hears it.
    auto on_end = [&app, &source, turn, mine = start.turn](const std::string& reason) {
        report_end(app, source, turn, mine, with(source.stopped_line, reason), with(source.stopped, reason));
    };
    auto stream = capture.open(*target, *format, std::move(frames), std::move(on_end));
    if (!stream) return shell::err(with(source.open_failed, stream.error()));
    if (auto started = (*stream)->start(); !started) return shell::err(with(source.start_failed, started.error()));
    return stream;
}

}  // namespace

void run_thread(const Source& source, shell::Receiver<Command> rx, shell::AppHandle& app,
                std::shared_ptr<platform::AudioCapture> capture, Turn turn) {
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::CaptureStream> current;
    while (auto cmd = rx.recv()) {
        if (std::holds_alternative<PauseCommand>(*cmd)) {
            paused->store(true, std::memory_order_relaxed);
            continue;
        }
        if (std::holds_alternative<ResumeCommand>(*cmd)) {
            paused->store(false, std::memory_order_relaxed);
            continue;
        }
        current.reset();
        auto* start = std::get_if<StartCommand>(&*cmd);
        if (!start) continue;
        paused->store(false, std::memory_order_relaxed);
        if (start->announced) start->announced->wait(false);
        const std::uint64_t mine = start->turn;
        auto stream = open_stream(source, *capture, app, std::move(*start), paused, turn);
        // "on" went out when the start was queued: the page learns that nothing records.
        if (stream) current = std::move(stream).value();
        else report_end(app, source, turn, mine, with(source.failed_line, stream.error()), stream.error());
    }
}

std::pair<shell::Sender<Command>, Turn> spawn_thread(const Source& source, shell::AppHandle& app,
                                                     std::shared_ptr<platform::AudioCapture> capture) {
    auto [tx, rx] = shell::unbounded_channel<Command>();
    auto turn = new_turn();
    platform::spawn_detached(run_thread, std::cref(source), std::move(rx), std::ref(app), std::move(capture), turn);
    return {std::move(tx), std::move(turn)};
}

shell::Result<void> queue(const Source& source, const shell::Sender<Command>& tx, Command cmd) {
    if (!tx.send(std::move(cmd))) return shell::err(fmt::format("{} disconnected: {}", source.thread, kClosedChannel));
    return {};
}

shell::Result<void> start(const Source& source, const shell::Sender<Command>& tx, const Turn& turn,
                          shell::AppHandle& app, std::optional<std::string> device) {
    std::optional<mixer::MixerController> mixer;
    if (auto* m = app.state().try_get<mixer::MixerController>()) mixer = *m;
    auto announced = std::make_shared<std::atomic<bool>>(false);
    auto r = queue(source, tx, StartCommand{std::move(device), std::move(mixer), announced, turn->fetch_add(1) + 1});
    if (r) {
        // "on" goes out before the thread may open anything, so the "off" of a failed start never comes before it.
        emit_state(app, source, true);
        announced->store(true);
        announced->notify_one();
    }
    return r;
}

shell::Result<void> stop(const Source& source, const shell::Sender<Command>& tx, const Turn& turn,
                         shell::AppHandle& app) {
    turn->fetch_add(1);
    auto r = queue(source, tx, StopCommand{});
    if (r) emit_state(app, source, false);
    return r;
}

void Sink::process(std::span<const float> frames) {
    if (paused->load(std::memory_order_relaxed)) return;
    std::span<const float> metered = frames;
    if (source->mono && channels > 1) {
        mono.resize(resampler::downmixed_size(frames.size(), channels));
        resampler::downmix(frames, channels, mono.data());
        metered = mono;
    }
    level_buffer.insert(level_buffer.end(), metered.begin(), metered.end());
    if (level_window > 0) {
        std::size_t taken = 0;
        while (level_buffer.size() - taken >= level_window) {
            float sum = 0.0f;
            for (std::size_t i = taken; i < taken + level_window; ++i) sum += level_buffer[i] * level_buffer[i];
            taken += level_window;
            const float rms = std::sqrt(sum / static_cast<float>(level_window));
            app->emit("audio-level", to_json(AudioLevel{rms, std::string(source->tag), sample_rate}));
        }
        level_buffer.erase(level_buffer.begin(), level_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (resampler && mixer) {
        auto block = resampler->process(metered);
        if (block && !block->empty()) (void)mixer->send(std::move(block).value());
    }
}

Sink make_sink(shell::AppHandle& app, const Source& source, const platform::CaptureFormat& format,
               std::optional<shell::Sender<PcmBlock>> mixer) {
    Sink sink;
    sink.app = &app;
    sink.source = &source;
    sink.sample_rate = format.sample_rate;
    sink.channels = std::max<std::uint32_t>(format.channels, 1);
    const std::size_t metered = source.mono ? 1 : sink.channels;
    if (mixer) {
        auto r = resampler::PcmResampler::create(format.sample_rate, metered);
        if (r) {
            sink.resampler.emplace(std::move(r).value());
        } else {
            // The capture goes on, metering only: the page hears that nothing reaches the transcript.
            const std::string message = with(source.resampler_failed, r.error());
            write_line(with(source.failed_line, message));
            emit_error(app, source, message);
        }
    }
    sink.level_window = metered * (format.sample_rate / 20);
    sink.level_buffer.reserve(4 * sink.level_window);
    sink.mixer = std::move(mixer);
    return sink;
}

}  // namespace quorvel::capture
