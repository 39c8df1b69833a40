// A band-limited windowed-sinc sample-rate converter with a fixed ratio and a fixed input chunk, one channel.
// Everything is allocated at construction; `process` allocates nothing.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::resampler {

struct SincSettings {
    double ratio = 1.0;               // output rate / input rate
    double max_relative_ratio = 2.0;  // head-room of the output buffer for ratio changes (the ratio never changes)
    std::size_t chunk_frames = 1024;  // every call consumes exactly this many input frames
    std::size_t sinc_len = 128;       // taps, even
    double cutoff = 0.95;             // of the Nyquist frequency of the lower rate
    std::size_t oversampling = 128;   // tabulated sub-sample positions per input sample interval
};

// Blackman-Harris (0.35875, 0.48829, 0.14128, 0.01168), squared, at `u` in [0, 1].
double squared_blackman_harris(double u);

// The continuous filter the table samples: `fc` is the cutoff relative to the input Nyquist frequency, `tau` the
// distance in input samples from the output instant, `half` half the filter length in input samples.
double windowed_sinc(double tau, double fc, double half);

// out[i] = sum over j < taps of kernels[i][j] * inputs[i][j], for i < count. The converter's whole arithmetic.
using DotManyFn = void (*)(const float* const* kernels, const float* const* inputs, std::size_t count, std::size_t taps,
                           float* out);
// Runs on any CPU.
void dot_many_portable(const float* const* kernels, const float* const* inputs, std::size_t count, std::size_t taps,
                       float* out);
// The fastest of the above that this CPU runs (AVX2 with FMA where present), chosen once per process.
DotManyFn dot_many_for_this_cpu();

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
    // Distinct sub-sample positions of the outputs when their kernels are precomputed; 0 when every output
    // interpolates between two table rows (a ratio with no small fraction of input per output sample).
    std::size_t phases() const { return phase_den_; }

private:
    SincConverter() = default;
    std::size_t process_phases(float* out);
    std::size_t process_interpolated(float* out);

    std::size_t chunk_ = 0, taps_ = 0, oversampling_ = 0, max_output_ = 0;
    DotManyFn dot_ = nullptr;
    std::vector<float> work_;                         // `taps_` samples of history, then one chunk
    std::vector<const float*> kernel_at_, input_at_;  // per dot product of one chunk; scratch
    std::vector<float> dots_;                         // their results when two make one output; scratch

    // Input per output sample is phase_num_ / phase_den_ input samples exactly: output k's kernel is row
    // (k * phase_num_) mod phase_den_ of `kernels_`, precomputed by interpolating the table once.
    std::size_t phase_num_ = 0, phase_den_ = 0;
    std::size_t next_ = 0;        // next output's instant, in 1/phase_den_ input samples from the chunk start
    std::vector<float> kernels_;  // phase_den_ rows of `taps_` coefficients

    // Otherwise each output weighs two neighbouring rows of the table.
    double step_ = 1.0;                // input samples per output sample
    std::vector<float> table_;         // (oversampling + 1) rows of `taps_` coefficients
    std::vector<float> alpha_;         // per output of one chunk, the weight of the upper row; scratch
    unsigned long long produced_ = 0;  // output samples so far
    unsigned long long consumed_ = 0;  // input samples before the current chunk
};

}  // namespace quorvel::resampler
