#include "resampler.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel::resampler {

std::int16_t to_pcm(float y) {
    if (std::isnan(y)) return 0;
    const float c = y > 1.0f ? 1.0f : (y < -1.0f ? -1.0f : y);
    return static_cast<std::int16_t>(c * 32767.0f);
}

shell::Result<PcmResampler> PcmResampler::create(std::uint32_t input_rate, std::size_t channels) {
    if (channels < 1) {
        std::fputs("channels must be >= 1\n", stderr);
        std::abort();
    }
    if (input_rate == 0) return shell::err("input sample rate must be greater than 0");

    SincSettings settings;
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
    r.output_buffer.assign(r.converter.max_output_frames(), 0.0f);
    return r;
}

shell::Result<PcmBlock> PcmResampler::process(std::span<const float> samples) {
    if (channels == 1) {
        input_buffer.insert(input_buffer.end(), samples.begin(), samples.end());
    } else {
        const float divisor = static_cast<float>(channels);
        for (std::size_t i = 0; i < samples.size(); i += channels) {
            const std::size_t end = std::min(samples.size(), i + channels);
            float sum = 0.0f;
            for (std::size_t k = i; k < end; ++k) sum += samples[k];
            input_buffer.push_back(sum / divisor);
        }
    }

    PcmBlock block;
    if (input_buffer.size() < kChunkFrames) return block;
    block.reserve((input_buffer.size() / kChunkFrames) * (output_buffer.size()));
    std::size_t taken = 0;
    while (input_buffer.size() - taken >= kChunkFrames) {
        auto n = converter.process(std::span<const float>(input_buffer).subspan(taken, kChunkFrames), output_buffer);
        taken += kChunkFrames;
        if (!n) {
            input_buffer.erase(input_buffer.begin(), input_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
            return shell::err(n.error());
        }
        for (std::size_t i = 0; i < *n; ++i) block.push_back(to_pcm(output_buffer[i]));
    }
    input_buffer.erase(input_buffer.begin(), input_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    return block;
}

}  // namespace quorvel::resampler
