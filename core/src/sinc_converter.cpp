#include "sinc_converter.hpp"

#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel::resampler {

double squared_blackman_harris(double u) {
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    // cos 2x and cos 3x from cos x (Chebyshev): one cosine instead of three, the same to double rounding.
    const double c = std::cos(2.0 * std::numbers::pi * u);
    const double c2 = 2.0 * c * c - 1.0, c3 = (4.0 * c * c - 3.0) * c;
    const double w = a0 - a1 * c + a2 * c2 - a3 * c3;
    return w * w;
}

double windowed_sinc(double tau, double fc, double half) {
    if (tau <= -half || tau >= half) return 0.0;
    const double arg = std::numbers::pi * fc * tau;
    const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
    return fc * sinc * squared_blackman_harris((tau + half) / (2.0 * half));
}

void dot_many_portable(const float* const* kernels, const float* const* inputs, std::size_t count, std::size_t taps,
                       float* out) {
    for (std::size_t o = 0; o < count; ++o) {
        const float* a = kernels[o];
        const float* b = inputs[o];
        // Eight partial sums so the compiler can keep them in one vector register without reassociating.
        float acc[8] = {};
        std::size_t i = 0;
        for (; i + 8 <= taps; i += 8)
            for (std::size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
        float tail = 0.0f;
        for (; i < taps; ++i) tail += a[i] * b[i];
        out[o] = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
    }
}

#if defined(__x86_64__)

namespace {

__attribute__((target("avx2,fma"))) inline float sum_lanes(__m256 s) {
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// One kernel against two inputs: the kernel is loaded once for both.
__attribute__((target("avx2,fma"))) inline void dot_pair(const float* a, const float* b, const float* c,
                                                         std::size_t taps, float* out) {
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= taps; i += 16) {
        const __m256 k0 = _mm256_loadu_ps(a + i), k1 = _mm256_loadu_ps(a + i + 8);
        b0 = _mm256_fmadd_ps(k0, _mm256_loadu_ps(b + i), b0);
        b1 = _mm256_fmadd_ps(k1, _mm256_loadu_ps(b + i + 8), b1);
        c0 = _mm256_fmadd_ps(k0, _mm256_loadu_ps(c + i), c0);
        c1 = _mm256_fmadd_ps(k1, _mm256_loadu_ps(c + i + 8), c1);
    }
    for (; i + 8 <= taps; i += 8) {
        const __m256 k0 = _mm256_loadu_ps(a + i);
        b0 = _mm256_fmadd_ps(k0, _mm256_loadu_ps(b + i), b0);
        c0 = _mm256_fmadd_ps(k0, _mm256_loadu_ps(c + i), c0);
    }
    float sb = sum_lanes(_mm256_add_ps(b0, b1)), sc = sum_lanes(_mm256_add_ps(c0, c1));
    for (; i < taps; ++i) sb += a[i] * b[i], sc += a[i] * c[i];
    out[0] = sb;
    out[1] = sc;
}

__attribute__((target("avx2,fma"))) inline float dot_one(const float* a, const float* b, std::size_t taps) {
    // Four independent sums keep both FMA units busy; the next output's sums overlap this one's reduction.
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= taps; i += 32) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
    }
    for (; i + 8 <= taps; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    float sum = sum_lanes(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    for (; i < taps; ++i) sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx2,fma"))) void dot_many_avx2(const float* const* kernels, const float* const* inputs,
                                                       std::size_t count, std::size_t taps, float* out) {
    std::size_t o = 0;
    while (o < count) {
        if (o + 1 < count && kernels[o] == kernels[o + 1]) {
            dot_pair(kernels[o], inputs[o], inputs[o + 1], taps, out + o);
            o += 2;
        } else {
            out[o] = dot_one(kernels[o], inputs[o], taps);
            ++o;
        }
    }
}

}  // namespace

DotManyFn dot_many_for_this_cpu() {
    static const DotManyFn chosen =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &dot_many_avx2 : &dot_many_portable;
    return chosen;
}

#else

DotManyFn dot_many_for_this_cpu() { return &dot_many_portable; }

#endif

namespace {

// Beyond this many phases the precomputed kernels (taps floats each) outgrow what they save.
constexpr std::size_t kMaxPhases = 1024;

// num / den with den <= max_den equal to `x` to within 1e-12 of it (continued fractions), if there is one. The
// difference then shifts an output by less than a millionth of a sample per hour of audio.
std::optional<std::pair<std::size_t, std::size_t>> small_fraction(double x, std::size_t max_den) {
    unsigned long long h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double v = x;
    for (int i = 0; i < 64; ++i) {
        const double a = std::floor(v);
        if (!(a < 1e15)) return std::nullopt;
        const auto ai = static_cast<unsigned long long>(a);
        const unsigned long long h = ai * h1 + h0, k = ai * k1 + k0;
        if (k > max_den) return std::nullopt;
        if (std::abs(double(h) / double(k) - x) <= 1e-12 * x) return std::pair{std::size_t(h), std::size_t(k)};
        h0 = h1, h1 = h, k0 = k1, k1 = k;
        if (v - a <= 0.0) return std::nullopt;
        v = 1.0 / (v - a);
    }
    return std::nullopt;
}

// The table row below sub-sample position `frac` (in [0, 1)) and the weight of the row above it.
std::pair<std::size_t, double> row_and_weight(double frac, std::size_t oversampling) {
    const double pos = frac * double(oversampling);
    std::size_t row = static_cast<std::size_t>(pos);
    double alpha = pos - double(row);
    if (row >= oversampling) row = oversampling - 1, alpha = 1.0;
    return {row, alpha};
}

}  // namespace

shell::Result<SincConverter> SincConverter::create(const SincSettings& s) {
    if (!std::isfinite(s.ratio) || s.ratio <= 0.0) return shell::err("resample ratio must be a positive number");
    if (!(s.max_relative_ratio >= 1.0)) return shell::err("maximum relative ratio must be at least 1.0");
    if (s.chunk_frames == 0) return shell::err("chunk size must be at least 1 frame");
    if (s.sinc_len < 2 || s.sinc_len % 2 != 0) return shell::err("sinc length must be a positive even number");
    if (s.oversampling == 0) return shell::err("oversampling factor must be at least 1");
    if (!(s.cutoff > 0.0 && s.cutoff <= 1.0)) return shell::err("cutoff must be in (0, 1]");

    SincConverter c;
    c.chunk_ = s.chunk_frames;
    c.taps_ = s.sinc_len;
    c.oversampling_ = s.oversampling;
    c.step_ = 1.0 / s.ratio;
    c.max_output_ = static_cast<std::size_t>(std::ceil(double(s.chunk_frames) * s.ratio * s.max_relative_ratio)) + 2;
    c.dot_ = dot_many_for_this_cpu();

    // Row p holds the filter for an output instant p / oversampling past an input sample; tap j then meets input
    // sample (that sample - taps + 1 + j), at distance p / oversampling + taps / 2 - 1 - j from the filter's centre.
    // The filter is even, so row (oversampling - p) is row p backwards. Rows are filled only as they are needed:
    // evaluating the filter is most of the cost of construction.
    const double fc = s.cutoff * std::min(1.0, s.ratio);
    const double half = double(c.taps_) / 2.0;
    c.table_.resize((c.oversampling_ + 1) * c.taps_);
    std::vector<bool> filled(c.oversampling_ + 1, false);
    const auto row_at = [&](std::size_t p) {
        float* r = c.table_.data() + p * c.taps_;
        if (filled[p]) return r;
        const std::size_t mirror = c.oversampling_ - p;
        float* m = c.table_.data() + mirror * c.taps_;
        for (std::size_t j = 0; j < c.taps_; ++j)
            m[c.taps_ - 1 - j] = r[j] = static_cast<float>(
                windowed_sinc(double(p) / double(c.oversampling_) + half - 1.0 - double(j), fc, half));
        filled[p] = filled[mirror] = true;
        return r;
    };

    // Outputs fall on the same few sub-sample positions over and over: interpolate each position's kernel once,
    // leaving one dot product per output. The table is then no longer needed.
    if (const auto f = small_fraction(c.step_, kMaxPhases)) {
        c.phase_num_ = f->first;
        c.phase_den_ = f->second;
        c.kernels_.resize(c.phase_den_ * c.taps_);
        for (std::size_t r = 0; r < c.phase_den_; ++r) {
            const auto [row, alpha] = row_and_weight(double(r) / double(c.phase_den_), c.oversampling_);
            const float* lo = row_at(row);
            const float* hi = alpha == 0.0 ? lo : row_at(row + 1);
            for (std::size_t j = 0; j < c.taps_; ++j)
                c.kernels_[r * c.taps_ + j] = static_cast<float>((1.0 - alpha) * double(lo[j]) + alpha * double(hi[j]));
        }
        c.table_ = {};
        c.kernel_at_.resize(c.max_output_);
        c.input_at_.resize(c.max_output_);
    } else {
        for (std::size_t p = 0; p <= c.oversampling_; ++p) row_at(p);
        c.kernel_at_.resize(2 * c.max_output_);
        c.input_at_.resize(2 * c.max_output_);
        c.dots_.resize(2 * c.max_output_);
        c.alpha_.resize(c.max_output_);
    }
    c.work_.assign(c.taps_ + c.chunk_, 0.0f);
    return c;
}

shell::Result<std::size_t> SincConverter::process(std::span<const float> in, std::span<float> out) {
    if (in.size() != chunk_) return shell::err("input chunk must hold exactly the fixed number of frames");
    if (out.size() < max_output_) return shell::err("output buffer is smaller than the maximum output");
    std::copy(in.begin(), in.end(), work_.begin() + static_cast<std::ptrdiff_t>(taps_));
    const std::size_t n = phase_den_ ? process_phases(out.data()) : process_interpolated(out.data());
    std::copy(work_.end() - static_cast<std::ptrdiff_t>(taps_), work_.end(), work_.begin());
    return n;
}

std::size_t SincConverter::process_phases(float* out) {
    // next_ = whole * phase_den_ + phase, kept apart so that no output costs a division.
    const std::size_t step_whole = phase_num_ / phase_den_, step_phase = phase_num_ % phase_den_;
    std::size_t whole = next_ / phase_den_, phase = next_ % phase_den_;
    std::size_t n = 0;
    for (; whole < chunk_; ++n) {
        input_at_[n] = work_.data() + whole + 1;
        kernel_at_[n] = kernels_.data() + phase * taps_;
        whole += step_whole;
        phase += step_phase;
        if (phase >= phase_den_) phase -= phase_den_, ++whole;
    }
    next_ = (whole - chunk_) * phase_den_ + phase;
    dot_(kernel_at_.data(), input_at_.data(), n, taps_, out);
    return n;
}

std::size_t SincConverter::process_interpolated(float* out) {
    std::size_t n = 0;
    for (;;) {
        // Instant of the next output, in input samples from the start of this chunk; long double keeps hours of
        // audio exact to far below one table step.
        const long double t = static_cast<long double>(produced_) * step_ - static_cast<long double>(consumed_);
        long double whole = std::floor(t);
        if (whole >= static_cast<long double>(chunk_)) break;
        double frac = static_cast<double>(t - whole);
        if (whole < 0) whole = 0, frac = 0.0;
        const auto [row, alpha] = row_and_weight(frac, oversampling_);
        const float* x = work_.data() + static_cast<std::size_t>(whole) + 1;
        kernel_at_[2 * n] = table_.data() + row * taps_;
        kernel_at_[2 * n + 1] = table_.data() + (row + 1) * taps_;
        input_at_[2 * n] = input_at_[2 * n + 1] = x;
        alpha_[n] = static_cast<float>(alpha);
        ++n;
        ++produced_;
    }
    consumed_ += chunk_;
    dot_(kernel_at_.data(), input_at_.data(), 2 * n, taps_, dots_.data());
    for (std::size_t i = 0; i < n; ++i) out[i] = (1.0f - alpha_[i]) * dots_[2 * i] + alpha_[i] * dots_[2 * i + 1];
    return n;
}

}  // namespace quorvel::resampler
