// The unit of audio between capture, the mixer and the transcription link: signed 16-bit samples, 16 kHz, mono.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

using PcmBlock = std::vector<std::int16_t>;

inline constexpr std::uint32_t kPcmRate = 16000;

}  // namespace quorvel
