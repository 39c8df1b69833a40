// Interleaved float audio of any rate and channel count to PCM blocks (16 kHz mono, 16-bit). Fed incrementally
// with whatever a callback delivers; converts whole 1024-frame chunks only and has no flush.
#pragma once

#include "pcm.hpp"
#include "sinc_converter.hpp"

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::resampler {

inline constexpr std::size_t kChunkFrames = 1024;

// One owner at a time and no lock of its own: an owner reachable from several threads keeps it behind a mutex.
struct PcmResampler {
    SincConverter converter;
    std::vector<float> input_buffer;   // mono samples not yet converted; fewer than kChunkFrames after `process`
    std::vector<float> output_buffer;  // one converted chunk, sized to the converter's maximum; reused
    std::size_t channels = 1;

    // `channels` of 0 is a programming error and stops the program; a rate of 0 is refused.
    static shell::Result<PcmResampler> create(std::uint32_t input_rate, std::size_t channels);

    // `samples` holds interleaved frames of `channels` values; a short last frame is still divided by `channels`.
    // Returns the 16 kHz samples of every chunk completed by this call, possibly none.
    shell::Result<PcmBlock> process(std::span<const float> samples);
};

// Averages interleaved frames of `channels` values to one value each, into `mono` (room for
// `downmixed_size(frames.size(), channels)`): the values of a frame added in order in single precision from zero, the
// sum divided by `channels`; a short last frame is still divided by `channels`.
void downmix(std::span<const float> frames, std::size_t channels, float* mono);
inline std::size_t downmixed_size(std::size_t samples, std::size_t channels) {
    return (samples + channels - 1) / channels;
}

// The saturating float-to-PCM step of `process`: clamp to [-1, 1], x32767 in single precision, truncate; NaN is 0.
std::int16_t to_pcm(float y);
// The same for a whole chunk, four samples at a time; `pcm` has room for `y.size()` samples.
void to_pcm_all(std::span<const float> y, std::int16_t* pcm);

}  // namespace quorvel::resampler
