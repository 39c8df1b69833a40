// A band-limited windowed-sinc sample-rate converter with a fixed ratio and a fixed input chunk, one channel.
// Everything is allocated at construction; `process` allocates nothing.
#pragma once

#include "../shell/result.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::resampler {

struct SincSettings {
    double ratio = 1.0;                 // output rate / input rate
    double max_relative_ratio = 2.0;    // head-room of the output buffer for ratio changes (the ratio never changes)
    std::size_t chunk_frames = 1024;    // every call consumes exactly this many input frames
    std::size_t sinc_len = 128;         // taps, even
    double cutoff = 0.95;               // of the Nyquist frequency of the lower rate
    std::size_t oversampling = 128;     // tabulated sub-sample positions per input sample interval
};

// Blackman-Harris (0.35875, 0.48829, 0.14128, 0.01168), squared, at `u` in [0, 1].
double squared_blackman_harris(double u);

// The continuous filter the table samples: `fc` is the cutoff relative to the input Nyquist frequency, `tau` the
// distance in input samples from the output instant, `half` half the filter length in input samples.
double windowed_sinc(double tau, double fc, double half);

class SincConverter {
public:
    static shell::Result<SincConverter> create(const SincSettings& s);

    // Converts exactly `chunk_frames()` samples into `out` (at least `max_output_frames()` long) and reports how
    // many were written. Output sample k stands for input instant k / ratio, delayed by sinc_len / 2 input samples.
    shell::Result<std::size_t> process(std::span<const float> in, std::span<float> out);

    std::size_t max_output_frames() const { return max_output_; }
    std::size_t chunk_frames() const { return chunk_; }
    // Input frames by which the output lags the input.
    std::size_t delay_frames() const { return taps_ / 2; }

private:
    SincConverter() = default;

    std::size_t chunk_ = 0, taps_ = 0, oversampling_ = 0, max_output_ = 0;
    double step_ = 1.0;               // input samples per output sample
    std::vector<float> table_;        // (oversampling + 1) rows of `taps_` coefficients
    std::vector<float> work_;         // `taps_` samples of history, then one chunk
    unsigned long long produced_ = 0;   // output samples so far
    unsigned long long consumed_ = 0;   // input samples before the current chunk
};

}  // namespace quorvel::resampler
