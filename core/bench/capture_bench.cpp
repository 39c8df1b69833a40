// The worst time of one delivery in the capture's callback, on the thread the sound server would call it on, with
// the capture thread behind it metering, resampling and emitting. "busy" adds a main thread that holds the app's
// event queue most of the time, as a loaded page does: the capture thread waits behind it, the callback must not.
#include "src/audio.hpp"
#include "src/mixer.hpp"

#include "support/fake_audio_host.hpp"
#include "support/headless.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// An app whose events go through one queue lock, as they do to the main thread.
struct QueueApp : shell::HeadlessApp {
    using HeadlessApp::HeadlessApp;
    void emit(const std::string&, const shell::OJson& payload) override {
        std::lock_guard lock(queue);
        benchmark::DoNotOptimize(payload.size());
    }
    std::mutex queue;
};

void BM_CaptureCallbackWorst(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    QueueApp app{std::filesystem::temp_directory_path() / "quorvel-bench-callback"};
    auto [out_tx, out_rx] = shell::unbounded_channel<quorvel::PcmBlock>();
    app.state().manage(quorvel::mixer::MixerController::spawn(app, out_tx));
    auto capture = std::make_shared<fake_audio::Capture>();
    auto mic = quorvel::audio::AudioController::spawn(app, capture);
    (void)quorvel::audio::start_mic(mic, app, std::nullopt);
    while (capture->started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> done{false};
    std::thread main_thread;
    if (busy) {
        main_thread = std::thread([&] {
            while (!done.load()) {
                std::lock_guard lock(app.queue);
                const auto until = Clock::now() + std::chrono::milliseconds(20);
                while (Clock::now() < until) {}
            }
        });
    }
    const std::vector<float> delivery(2 * 480, 0.25f);  // 10 ms of 48 kHz stereo
    platform::FramesCallback frames;
    {
        std::lock_guard lock(capture->mu);
        frames = capture->frames;
    }
    double worst = 0, total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        frames(delivery);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        worst = std::max(worst, took);
        total += took;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        quorvel::PcmBlock b;
        while (out_rx.try_recv(b) == shell::Receiver<quorvel::PcmBlock>::TryStatus::value) {}
    }
    done = true;
    if (main_thread.joinable()) main_thread.join();
    (void)quorvel::audio::stop_mic(mic, app);
    // The capture thread has let go of the stream, and with it of everything it would emit into the app.
    while (capture->live.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["worst_us"] = worst * 1e6;
    state.counters["mean_us"] = total / double(state.iterations()) * 1e6;
}

}  // namespace

BENCHMARK(BM_CaptureCallbackWorst)->ArgName("busy")->Arg(0)->Arg(1)->UseManualTime()->Iterations(500);
