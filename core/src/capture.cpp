#include "capture.hpp"

#include "platform/thread.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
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
shell::OJson to_json(const std::vector<AudioLevel>& levels) {
    shell::OJson list = shell::OJson::array();
    for (const auto& l : levels) list.push_back(to_json(l));
    shell::OJson j;
    j["levels"] = std::move(list);
    return j;
}

LevelFeed::LevelFeed(shell::AppHandle& app) : app_(app) {
    waiting_.reserve(2);
    // The runtime's timer service is made here, on the thread that makes the feed, rather than by the first timer
    // of a capture thread: the runtime's end then never meets a service a capture thread is still registering.
    const boost::asio::steady_timer made(app.runtime().io());
}

void LevelFeed::set_wanted(bool wanted) {
    std::lock_guard lock(mu_);
    wanted_ = wanted;
    if (!wanted) waiting_.clear();
}

void LevelFeed::post(std::string_view source, float rms, std::uint32_t sample_rate) {
    std::lock_guard lock(mu_);
    if (!wanted_) return;
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const AudioLevel& l) { return l.source == source; });
    if (it == waiting_.end()) waiting_.push_back(AudioLevel{rms, std::string(source), sample_rate});
    else it->rms = std::max(it->rms, rms), it->sample_rate = sample_rate;
    const auto now = std::chrono::steady_clock::now();
    if (now - sent_ >= kPeriod) return send_locked();
    if (armed_) return;
    armed_ = true;
    // The timer belongs to its handler, not to the feed: a feed that outlives the runtime (both go with the app,
    // in either order) never reaches into it, and a handler the runtime drops frees its own timer.
    auto timer = std::make_shared<boost::asio::steady_timer>(app_.runtime().io(), sent_ + kPeriod);
    timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu_);
        self->armed_ = false;
        if (!ec && self->wanted_ && !self->waiting_.empty()) self->send_locked();
    });
}

void LevelFeed::send_locked() {
    sent_ = std::chrono::steady_clock::now();
    app_.emit("audio-level", to_json(waiting_));
    waiting_.clear();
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

// A stream and what the thread keeps of it.
struct Running {
    std::unique_ptr<platform::CaptureStream> stream;
    std::shared_ptr<Inbox> inbox;
    Sink sink;
    std::uint64_t turn = 0;     // of the start that opened it
    std::vector<float> batch;   // what one drain takes out of the inbox at a time
    std::uint64_t dropped = 0;  // of `inbox->dropped`, already written to standard error
};

// Two seconds of the stream's frames, however late the thread comes to them.
std::size_t inbox_room(const platform::CaptureFormat& format) {
    return std::max<std::size_t>(4096, std::size_t(2) * format.channels * format.sample_rate);
}

shell::Result<std::unique_ptr<Running>> open_stream(const Source& source, platform::AudioCapture& capture,
                                                    shell::AppHandle& app, StartCommand start,
                                                    const std::shared_ptr<std::atomic<bool>>& paused,
                                                    const std::shared_ptr<Bell>& bell) {
    auto target = source.choose(capture, start.device);
    if (!target) return shell::err(target.error());
    auto format = capture.format(*target);
    if (!format) return shell::err(with(source.format_failed, format.error()));

    auto running = std::make_unique<Running>();
    std::optional<shell::Sender<PcmBlock>> mixer;
    if (start.mixer) mixer = (*start.mixer).*source.channel;
    running->sink = make_sink(app, source, *format, std::move(mixer), std::move(start.levels));
    running->turn = start.turn;
    running->inbox = std::make_shared<Inbox>(inbox_room(*format));
    // 50 ms at a time: one delivery's worth, whole frames.
    running->batch.resize(std::max<std::size_t>(1, format->channels) *
                          std::max<std::size_t>(1, format->sample_rate / 20));

    // A stream that ends by itself (its device went, the server failed) ends the source: its thread reports it.
    auto on_end = [inbox = running->inbox, bell](const std::string& reason) {
        inbox->reason = reason;
        inbox->ended.store(true, std::memory_order_release);
        bell->ring();
    };
    auto stream = capture.open(*target, *format, deliver_to(running->inbox, paused, bell), std::move(on_end));
    if (!stream) return shell::err(with(source.open_failed, stream.error()));
    if (auto started = (*stream)->start(); !started) return shell::err(with(source.start_failed, started.error()));
    running->stream = std::move(stream).value();
    return running;
}

// Everything the stream has handed over goes through the sink; true when the stream has ended (and was reported).
bool drain(const Source& source, shell::AppHandle& app, const Turn& turn, Running& r) {
    const bool ended = r.inbox->ended.load(std::memory_order_acquire);
    for (std::size_t n; (n = r.inbox->frames.pop(r.batch)) > 0;) r.sink.process(std::span(r.batch).first(n));
    if (const std::uint64_t dropped = r.inbox->dropped.load(std::memory_order_relaxed); dropped != r.dropped) {
        write_line(
            fmt::format("[capture] {}: {} samples dropped, its thread fell behind", source.tag, dropped - r.dropped));
        r.dropped = dropped;
    }
    if (!ended) return false;
    report_end(app, source, turn, r.turn, with(source.stopped_line, r.inbox->reason),
               with(source.stopped, r.inbox->reason));
    return true;
}

}  // namespace

FrameRing::FrameRing(std::size_t capacity) {
    std::size_t size = 1;
    while (size < capacity) size <<= 1;
    buffer_.assign(size, 0.0f);
    mask_ = size - 1;
}

bool FrameRing::push(std::span<const float> samples) {
    const std::size_t w = written_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    if (samples.size() > buffer_.size() - (w - r)) return false;
    const std::size_t at = w & mask_, first = std::min(samples.size(), buffer_.size() - at);
    std::copy_n(samples.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), buffer_.begin());
    written_.store(w + samples.size(), std::memory_order_release);
    return true;
}

std::size_t FrameRing::pop(std::span<float> out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = written_.load(std::memory_order_acquire);
    const std::size_t n = std::min(out.size(), w - r);
    const std::size_t at = r & mask_, first = std::min(n, buffer_.size() - at);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(at), first, out.begin());
    std::copy_n(buffer_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    read_.store(r + n, std::memory_order_release);
    return n;
}

platform::FramesCallback deliver_to(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> paused,
                                    std::shared_ptr<Bell> bell) {
    return [inbox = std::move(inbox), paused = std::move(paused), bell = std::move(bell)](std::span<const float> in) {
        // The sound server's callback thread: no lock, no allocation, no waiting. While paused the frames are
        // dropped; what the sink holds waits for the resume.
        if (paused->load(std::memory_order_relaxed)) return;
        if (!inbox->frames.push(in)) inbox->dropped.fetch_add(in.size(), std::memory_order_relaxed);
        bell->ring();
    };
}

void run_thread(const Source& source, shell::Receiver<Command> rx, shell::AppHandle& app,
                std::shared_ptr<platform::AudioCapture> capture, Turn turn, std::shared_ptr<Bell> bell) {
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<Running> current;
    const auto obey = [&](Command& cmd) {
        if (std::holds_alternative<PauseCommand>(cmd)) return paused->store(true, std::memory_order_relaxed);
        if (std::holds_alternative<ResumeCommand>(cmd)) return paused->store(false, std::memory_order_relaxed);
        // What the stream handed over before the command is the stream's still.
        if (current) {
            (void)drain(source, app, turn, *current);
            current.reset();
        }
        auto* start = std::get_if<StartCommand>(&cmd);
        if (!start) return;
        paused->store(false, std::memory_order_relaxed);
        if (start->announced) start->announced->wait(false);
        const std::uint64_t mine = start->turn;
        auto opened = open_stream(source, *capture, app, std::move(*start), paused, bell);
        // "on" went out when the start was queued: the page learns that nothing records.
        if (opened) current = std::move(opened).value();
        else report_end(app, source, turn, mine, with(source.failed_line, opened.error()), opened.error());
    };
    for (;;) {
        // Without a stream, only a command can come: the channel's own wait.
        if (!current) {
            auto cmd = rx.recv();
            if (!cmd) return;
            obey(*cmd);
            continue;
        }
        // With one, its deliveries ring too; a ring missed is made up by the next delivery.
        const std::uint32_t seen = bell->rings.load(std::memory_order_acquire);
        if (drain(source, app, turn, *current)) {
            current.reset();
            continue;
        }
        Command cmd;
        const auto got = rx.try_recv(cmd);
        if (got == shell::Receiver<Command>::TryStatus::closed) return;
        if (got == shell::Receiver<Command>::TryStatus::value) obey(cmd);
        else bell->rings.wait(seen, std::memory_order_acquire);
    }
}

Spawned spawn_thread(const Source& source, shell::AppHandle& app, std::shared_ptr<platform::AudioCapture> capture) {
    auto [tx, rx] = shell::unbounded_channel<Command>();
    auto turn = new_turn();
    auto bell = std::make_shared<Bell>();
    platform::spawn_detached(run_thread, std::cref(source), std::move(rx), std::ref(app), std::move(capture), turn,
                             bell);
    return {std::move(tx), std::move(turn), std::move(bell)};
}

shell::Result<void> queue(const Source& source, const shell::Sender<Command>& tx, Bell* bell, Command cmd) {
    if (!tx.send(std::move(cmd))) return shell::err(fmt::format("{} disconnected: {}", source.thread, kClosedChannel));
    if (bell) bell->ring();
    return {};
}

shell::Result<void> start(const Source& source, const shell::Sender<Command>& tx, const Turn& turn, Bell* bell,
                          shell::AppHandle& app, std::optional<std::string> device) {
    std::optional<mixer::MixerController> mixer;
    if (auto* m = app.state().try_get<mixer::MixerController>()) mixer = *m;
    auto announced = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LevelFeed> levels;
    if (auto* m = app.state().try_get<Meters>()) levels = m->feed;
    auto r =
        queue(source, tx, bell,
              StartCommand{std::move(device), std::move(mixer), std::move(levels), announced, turn->fetch_add(1) + 1});
    if (r) {
        // "on" goes out before the thread may open anything, so the "off" of a failed start never comes before it.
        emit_state(app, source, true);
        announced->store(true);
        announced->notify_one();
    }
    return r;
}

shell::Result<void> stop(const Source& source, const shell::Sender<Command>& tx, const Turn& turn, Bell* bell,
                         shell::AppHandle& app) {
    turn->fetch_add(1);
    auto r = queue(source, tx, bell, StopCommand{});
    if (r) emit_state(app, source, false);
    return r;
}

void Sink::process(std::span<const float> frames) {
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
            if (on_window) on_window(rms);
        }
        level_buffer.erase(level_buffer.begin(), level_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (resampler && mixer) {
        auto block = resampler->process(metered);
        if (block && !block->empty()) (void)mixer->send(std::move(block).value());
    }
}

Sink make_sink(shell::AppHandle& app, const Source& source, const platform::CaptureFormat& format,
               std::optional<shell::Sender<PcmBlock>> mixer, std::shared_ptr<LevelFeed> levels) {
    Sink sink;
    if (levels)
        sink.on_window = [levels = std::move(levels), tag = source.tag, rate = format.sample_rate](float rms) {
            levels->post(tag, rms, rate);
        };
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
