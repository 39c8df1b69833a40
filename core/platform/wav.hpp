// Reading a WAV file whole, for replaying recorded audio into the transcription link.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A WAV file's format and its samples as floats, interleaved in file order.
struct WavAudio {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    std::vector<float> samples;
};

// Reads a whole RIFF/WAVE file of integer PCM (8 to 32 bits) or 32-bit IEEE float; the error is the reader's text.
shell::Result<WavAudio> read_wav(const std::string& path);

}  // namespace platform
