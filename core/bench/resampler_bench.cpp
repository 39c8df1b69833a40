// Our 48 kHz -> 16 kHz path against libsamplerate (best, medium) and libsoxr (HQ) on the same stereo input, ours
// and libsoxr side by side at 48 and 44.1 kHz, and the core's CPU time per second of captured audio with both
// sources on.
#include "src/audio.hpp"
#include "src/mixer.hpp"
#include "src/resampler.hpp"
#include "src/system_audio.hpp"

#include "support/headless.hpp"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <numbers>
#include <vector>

namespace {

constexpr double kRate = 48000, kTone = 1000, kAmp = 0.5;
constexpr std::size_t kSeconds = 10, kCallbackFrames = 480;  // 10 ms per callback

// Ten seconds of a 1 kHz sine, interleaved stereo at `rate`, the same for every converter.
const std::vector<float>& input(std::uint32_t rate = std::uint32_t(kRate)) {
    static std::map<std::uint32_t, std::vector<float>> made;
    auto& v = made[rate];
    if (v.empty()) {
        v.resize(std::size_t(rate) * kSeconds * 2);
        for (std::size_t i = 0; i < v.size() / 2; ++i)
            v[2 * i] = v[2 * i + 1] = float(kAmp * std::sin(2 * std::numbers::pi * kTone * double(i) / rate));
    }
    return v;
}

// Signal-to-noise ratio of a 16 kHz output against the best-fitting 1 kHz sine (gain, phase and offset fitted by
// least squares, so the converter's delay does not count); the first and last 0.1 s are left out.
double snr_db(const std::vector<double>& y) {
    const std::size_t from = 1600, to = y.size() > 3200 ? y.size() - 1600 : y.size();
    double sxx = 0, sxy = 0, syy = 0, sx1 = 0, sy1 = 0, s11 = 0, ax = 0, ay = 0, a1 = 0;
    for (std::size_t k = from; k < to; ++k) {
        const double w = 2 * std::numbers::pi * kTone * double(k) / 16000.0;
        const double x = std::sin(w), c = std::cos(w);
        sxx += x * x, sxy += x * c, syy += c * c, sx1 += x, sy1 += c, s11 += 1;
        ax += x * y[k], ay += c * y[k], a1 += y[k];
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    const double m[3][3] = {{sxx, sxy, sx1}, {sxy, syy, sy1}, {sx1, sy1, s11}}, b[3] = {ax, ay, a1};
    const auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double coef[3];
    for (int col = 0; col < 3; ++col) {
        double t[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) t[r][c] = c == col ? b[r] : m[r][c];
        coef[col] = det(t) / det(m);
    }
    double sig = 0, noise = 0;
    for (std::size_t k = from; k < to; ++k) {
        const double w = 2 * std::numbers::pi * kTone * double(k) / 16000.0;
        const double fit = coef[0] * std::sin(w) + coef[1] * std::cos(w) + coef[2];
        sig += fit * fit;
        noise += (y[k] - fit) * (y[k] - fit);
    }
    return 10 * std::log10(sig / noise);
}

void downmix(const float* in, std::size_t frames, float* out) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) / 2.0f;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double g_ours_seconds = 0;  // CPU seconds per pass of our resampler, for the ratios of the others

void report(benchmark::State& state, const std::vector<double>& out) {
    state.counters["snr_db"] = snr_db(out);
    state.counters["x_realtime"] = benchmark::Counter(double(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
}

// One pass of ten seconds at `rate` through our resampler in 10 ms callbacks, as the app runs it: downmix, convert,
// 16-bit step; `out` gets the samples back as floats.
void pass_ours(std::uint32_t rate, std::vector<double>& out) {
    const auto& in = input(rate);
    const std::size_t callback = 2 * std::size_t(rate / 100);
    auto r = quorvel::resampler::PcmResampler::create(rate, 2).value();
    out.clear();
    for (std::size_t at = 0; at < in.size(); at += callback) {
        auto block = r.process(std::span<const float>(in).subspan(at, callback));
        for (auto s : *block) out.push_back(s / 32767.0);
    }
}

// The same through libsoxr HQ, downmixed the same way, mono float to float.
void pass_soxr(std::uint32_t rate, std::vector<double>& out) {
    const auto& in = input(rate);
    const std::size_t frames = rate / 100;
    std::vector<float> mono(frames), buf(frames);
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(rate, 16000, 1, &error, &io, &q, nullptr);
    out.clear();
    for (std::size_t at = 0; at < in.size(); at += 2 * frames) {
        downmix(in.data() + at, frames, mono.data());
        std::size_t idone = 0, odone = 0;
        soxr_process(s, mono.data(), frames, &idone, buf.data(), buf.size(), &odone);
        for (std::size_t i = 0; i < odone; ++i) out.push_back(buf[i]);
    }
    soxr_delete(s);
}

void BM_Ours(benchmark::State& state) {
    std::vector<double> out;
    std::size_t passes = 0;
    const auto t0 = std::clock();
    for (auto _ : state) {
        pass_ours(std::uint32_t(kRate), out);
        ++passes;
    }
    g_ours_seconds = double(std::clock() - t0) / CLOCKS_PER_SEC / double(passes);
    report(state, out);
}

void ratio(benchmark::State& state, double seconds_per_pass) {
    if (g_ours_seconds > 0) state.counters["ours_speedup"] = seconds_per_pass / g_ours_seconds;
}

void BM_LibSamplerate(benchmark::State& state) {
    const int type = int(state.range(0));
    const auto& in = input();
    std::vector<float> mono(kCallbackFrames), buf(kCallbackFrames);
    std::vector<double> out;
    std::size_t passes = 0;
    const auto t0 = std::clock();
    for (auto _ : state) {
        int error = 0;
        SRC_STATE* src = src_new(type, 1, &error);
        out.clear();
        for (std::size_t at = 0; at < in.size(); at += 2 * kCallbackFrames) {
            downmix(in.data() + at, kCallbackFrames, mono.data());
            SRC_DATA d{};
            d.data_in = mono.data();
            d.input_frames = long(kCallbackFrames);
            d.data_out = buf.data();
            d.output_frames = long(buf.size());
            d.src_ratio = 16000.0 / 48000.0;
            src_process(src, &d);
            for (long i = 0; i < d.output_frames_gen; ++i) out.push_back(buf[i]);
        }
        src_delete(src);
        ++passes;
    }
    ratio(state, double(std::clock() - t0) / CLOCKS_PER_SEC / double(passes));
    report(state, out);
}

void BM_SoxrHQ(benchmark::State& state) {
    std::vector<double> out;
    std::size_t passes = 0;
    const auto t0 = std::clock();
    for (auto _ : state) {
        pass_soxr(std::uint32_t(kRate), out);
        ++passes;
    }
    ratio(state, double(std::clock() - t0) / CLOCKS_PER_SEC / double(passes));
    report(state, out);
}

// Ours and libsoxr HQ in turn within every iteration, so that both meet the same load: `vs_soxr` is libsoxr's CPU
// time over ours (above 1: ours is faster); `ours_ms` and `soxr_ms` are CPU ms per ten seconds of audio; `snr_db` is
// ours through the 16-bit step, `soxr_snr_db` libsoxr's float output.
void BM_OursVsSoxrHQ(benchmark::State& state) {
    const auto rate = std::uint32_t(state.range(0));
    std::vector<double> ours, soxr;
    double ours_s = 0, soxr_s = 0;
    bool ours_first = true;
    for (auto _ : state) {
        // The one that goes second finds the input in the cache: take turns.
        const auto timed = [](auto pass) {
            const double t0 = thread_cpu_seconds();
            pass();
            return thread_cpu_seconds() - t0;
        };
        const auto run_ours = [&] { ours_s += timed([&] { pass_ours(rate, ours); }); };
        const auto run_soxr = [&] { soxr_s += timed([&] { pass_soxr(rate, soxr); }); };
        if (ours_first) run_ours(), run_soxr();
        else run_soxr(), run_ours();
        ours_first = !ours_first;
    }
    const double passes = double(state.iterations());
    state.counters["vs_soxr"] = soxr_s / ours_s;
    state.counters["ours_ms"] = 1000 * ours_s / passes;
    state.counters["soxr_ms"] = 1000 * soxr_s / passes;
    state.counters["snr_db"] = snr_db(ours);
    state.counters["soxr_snr_db"] = snr_db(soxr);
}

// One second of capture with both sources on: the microphone callback (48 kHz stereo float, 10 ms buffers), the
// system-audio handler (48 kHz interleaved stereo, 10 ms deliveries) and the mixer's 20 windows.
void BM_CorePerCapturedSecond(benchmark::State& state) {
    shell::HeadlessApp app{std::filesystem::temp_directory_path() / "quorvel-bench"};
    auto [mic_tx, mic_rx] = shell::unbounded_channel<quorvel::PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<quorvel::PcmBlock>();
    const quorvel::mixer::MixerController mixer{mic_tx, sys_tx};
    auto mic = quorvel::capture::make_sink(app, quorvel::audio::kMicrophone, {2, 48000}, mixer.mic_tx);
    auto sys = quorvel::capture::make_sink(app, quorvel::system_audio::kSystemAudio, {2, 48000}, mixer.sys_tx);

    const auto& in = input();
    std::deque<std::int16_t> mq, sq;
    for (auto _ : state) {
        for (std::size_t cb = 0; cb < 100; ++cb) {
            const auto chunk = std::span<const float>(in).subspan(cb * 2 * kCallbackFrames, 2 * kCallbackFrames);
            mic.process(chunk);
            sys.process(chunk);
            if (cb % 5 == 4) {
                quorvel::PcmBlock b;
                while (mic_rx.try_recv(b) == shell::Receiver<quorvel::PcmBlock>::TryStatus::value)
                    mq.insert(mq.end(), b.begin(), b.end());
                while (sys_rx.try_recv(b) == shell::Receiver<quorvel::PcmBlock>::TryStatus::value)
                    sq.insert(sq.end(), b.begin(), b.end());
                benchmark::DoNotOptimize(quorvel::mixer::mix_window(mq, sq, quorvel::mixer::kWindowSamples));
            }
        }
        app.clear_events();
    }
    state.counters["cpu_ms_per_audio_s"] =
        benchmark::Counter(0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibSamplerate)->Name("BM_LibSamplerate/best")->Arg(SRC_SINC_BEST_QUALITY)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibSamplerate)
    ->Name("BM_LibSamplerate/medium")
    ->Arg(SRC_SINC_MEDIUM_QUALITY)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrHQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursVsSoxrHQ)->ArgName("rate")->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorePerCapturedSecond)->Unit(benchmark::kMillisecond);
