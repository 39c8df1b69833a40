/*
 * Converts interleaved float audio to 16 kHz mono 16-bit PCM in three stages. downmix averages
 * each frame into PcmResampler's input buffer, and whole kChunkFrames chunks of that buffer go
 * through the sinc converter into the reused output buffer. to_pcm_all then clamps and scales each
 * converted chunk into the returned block. Frames short of a chunk wait in the input buffer for
 * the next process call.
 */
#include "resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::resampler {

// For example, 0.5 gives 16383 (16383.5 truncated toward zero), 2.0 clamps to 32767 and -1.0 gives
// -32767, so -32768 is never produced.
std::int16_t to_pcm(float y) {
    if (std::isnan(y)) return 0;
    const float c = y > 1.0f ? 1.0f : (y < -1.0f ? -1.0f : y);
    return static_cast<std::int16_t>(c * 32767.0f);
}

namespace {

// Four lanes of the compiler's portable vector types: SSE2 on any x86-64, NEON elsewhere.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Shorts4 = std::int16_t __attribute__((vector_size(8)));

// memcpy lets a vector be read from, and written to, any float or int16 address regardless of its
// alignment.
template <class V, class T>
V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T>
void store(T* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Left plus right from zero in order, then halved: halving is exact, so it is the division by 2 without its cost.
void downmix_stereo(const float* in, std::size_t frames, float* mono) {
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const auto a = load<Floats4>(in + 2 * i), b = load<Floats4>(in + 2 * i + 4);
        // Lanes 0 to 3 are a and lanes 4 to 7 are b, so the even lanes are the left samples of
        // four frames and the odd lanes the right samples.
        const Floats4 left = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const Floats4 right = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        store(mono + i, ((Floats4{} + left) + right) * 0.5f);
    }
    for (; i < frames; ++i) mono[i] = ((0.0f + in[2 * i]) + in[2 * i + 1]) * 0.5f;
}

}  // namespace

void to_pcm_all(std::span<const float> y, std::int16_t* pcm) {
    std::size_t i = 0;
    for (; i + 4 <= y.size(); i += 4) {
        const auto v = load<Floats4>(y.data() + i);
        // Vector comparisons yield per-lane masks and the ternary selects per lane, so each sample
        // is clamped on its own. The int32 and then int16 conversions truncate like to_pcm's cast,
        // and the clamped values always fit in int16.
        Floats4 c = v < -1.0f ? Floats4{} - 1.0f : v;
        c = c > 1.0f ? Floats4{} + 1.0f : c;
        c = v == v ? c * 32767.0f : Floats4{};  // NaN fails both bounds and becomes 0 here
        store(pcm + i, __builtin_convertvector(__builtin_convertvector(c, Ints4), Shorts4));
    }
    for (; i < y.size(); ++i) pcm[i] = to_pcm(y[i]);
}

shell::Result<PcmResampler> PcmResampler::create(std::uint32_t input_rate, std::size_t channels) {
    if (channels < 1) {
        std::fputs("channels must be >= 1\n", stderr);
        std::abort();
    }
    if (input_rate == 0) return shell::err("input sample rate must be greater than 0");

    SincSettings settings;
    // The ratio is output rate over input rate: a 48000 Hz input gives 16000/48000 = 1/3.
    settings.ratio = double(kPcmRate) / double(input_rate);
    settings.max_relative_ratio = 2.0;
    settings.chunk_frames = kChunkFrames;
    settings.sinc_len = 128;
    settings.cutoff = 0.95;
    settings.oversampling = 128;
    auto converter = SincConverter::create(settings);
    if (!converter) return shell::err(converter.error());

    PcmResampler r{std::move(converter).value(), {}, {}, channels};
    r.input_buffer.reserve(4096);
    // Sized to the converter's largest output, so the result of any one chunk fits.
    r.output_buffer.assign(r.converter.max_output_frames(), 0.0f);
    return r;
}

void downmix(std::span<const float> samples, std::size_t channels, float* mono) {
    const float divisor = static_cast<float>(channels);
    const std::size_t whole = samples.size() / channels;
    const float* in = samples.data();
    if (channels == 1) {
        std::copy(samples.begin(), samples.end(), mono);
        return;
    }
    if (channels == 2) {
        downmix_stereo(in, whole, mono);
    } else {
        for (std::size_t i = 0; i < whole; ++i) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < channels; ++k) sum += in[i * channels + k];
            mono[i] = sum / divisor;
        }
    }
    // For example, 5 values in 2 channels: whole is 2, and mono[2] gets the fifth value divided by
    // 2.
    if (samples.size() % channels != 0) {
        float sum = 0.0f;
        for (std::size_t k = whole * channels; k < samples.size(); ++k) sum += samples[k];
        mono[whole] = sum / divisor;
    }
}

shell::Result<PcmBlock> PcmResampler::process(std::span<const float> samples) {
    const std::size_t start = input_buffer.size();
    input_buffer.resize(start + downmixed_size(samples.size(), channels));
    downmix(samples, channels, input_buffer.data() + start);

    PcmBlock block;
    // With less than one chunk buffered, the samples stay buffered and an empty block is returned.
    if (input_buffer.size() < kChunkFrames) return block;
    block.reserve((input_buffer.size() / kChunkFrames) * (output_buffer.size()));
    std::size_t taken = 0;
    while (input_buffer.size() - taken >= kChunkFrames) {
        auto n = converter.process(std::span<const float>(input_buffer).subspan(taken, kChunkFrames), output_buffer);
        taken += kChunkFrames;
        if (!n) {
            // taken already counts the failed chunk, so that chunk is dropped along with the ones
            // before it. The buffer then holds only frames not yet tried.
            input_buffer.erase(input_buffer.begin(), input_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
            return shell::err(n.error());
        }
        const std::size_t at = block.size();
        block.resize(at + *n);
        to_pcm_all(std::span<const float>(output_buffer).first(*n), block.data() + at);
    }
    // For example, 4800 new frames on an empty buffer: four chunks (4096 frames) are converted and
    // 704 frames are kept for the next call.
    input_buffer.erase(input_buffer.begin(), input_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    return block;
}

}  // namespace quorvel::resampler
