#include "sinc_converter.hpp"

#include <cmath>
#include <numbers>

namespace quorvel::resampler {

double squared_blackman_harris(double u) {
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    const double x = 2.0 * std::numbers::pi * u;
    const double w = a0 - a1 * std::cos(x) + a2 * std::cos(2.0 * x) - a3 * std::cos(3.0 * x);
    return w * w;
}

double windowed_sinc(double tau, double fc, double half) {
    if (tau <= -half || tau >= half) return 0.0;
    const double arg = std::numbers::pi * fc * tau;
    const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
    return fc * sinc * squared_blackman_harris((tau + half) / (2.0 * half));
}

namespace {

// Eight partial sums so the compiler can keep them in one vector register without reassociating.
float dot(const float* a, const float* b, std::size_t n) {
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
    float tail = 0.0f;
    for (; i < n; ++i) tail += a[i] * b[i];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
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

    // Row p holds the filter for an output instant p / oversampling past an input sample; tap j then meets input
    // sample (that sample - taps + 1 + j), at distance p / oversampling + taps / 2 - 1 - j from the filter's centre.
    const double fc = s.cutoff * std::min(1.0, s.ratio);
    const double half = double(c.taps_) / 2.0;
    c.table_.resize((c.oversampling_ + 1) * c.taps_);
    for (std::size_t p = 0; p <= c.oversampling_; ++p)
        for (std::size_t j = 0; j < c.taps_; ++j)
            c.table_[p * c.taps_ + j] =
                static_cast<float>(windowed_sinc(double(p) / double(c.oversampling_) + half - 1.0 - double(j), fc, half));
    c.work_.assign(c.taps_ + c.chunk_, 0.0f);
    return c;
}

shell::Result<std::size_t> SincConverter::process(std::span<const float> in, std::span<float> out) {
    if (in.size() != chunk_) return shell::err("input chunk must hold exactly the fixed number of frames");
    if (out.size() < max_output_) return shell::err("output buffer is smaller than the maximum output");
    std::copy(in.begin(), in.end(), work_.begin() + static_cast<std::ptrdiff_t>(taps_));

    std::size_t n = 0;
    for (;;) {
        // Instant of the next output, in input samples from the start of this chunk; long double keeps hours of
        // audio exact to far below one table step.
        const long double t = static_cast<long double>(produced_) * step_ - static_cast<long double>(consumed_);
        long double whole = std::floor(t);
        if (whole >= static_cast<long double>(chunk_)) break;
        double frac = static_cast<double>(t - whole);
        if (whole < 0) whole = 0, frac = 0.0;
        const double pos = frac * double(oversampling_);
        std::size_t row = static_cast<std::size_t>(pos);
        double alpha = pos - double(row);
        if (row >= oversampling_) row = oversampling_ - 1, alpha = 1.0;

        const float* x = work_.data() + static_cast<std::size_t>(whole) + 1;
        const float* lo = table_.data() + row * taps_;
        const float a = static_cast<float>(alpha);
        out[n++] = (1.0f - a) * dot(lo, x, taps_) + a * dot(lo + taps_, x, taps_);
        ++produced_;
    }
    std::copy(work_.end() - static_cast<std::ptrdiff_t>(taps_), work_.end(), work_.begin());
    consumed_ += chunk_;
    return n;
}

}  // namespace quorvel::resampler
