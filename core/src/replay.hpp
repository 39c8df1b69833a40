// Feeding a recording into the transcription link in place of the microphones, at the recording's own pace.
#pragma once

#include "base/result.hpp"
#include "shell/app.hpp"

#include <cstdint>
#include <string>

namespace quorvel::deepgram {

// Command `replay_wav`: feeds a WAV file into the audio channel at the file's pace; replies the samples produced. The
// file must lie in the file scope registered in shared state (a `std::shared_ptr<shell::FileScope>`); a path outside
// it, or no scope, is refused with "open wav: forbidden path: {path}".
shell::Task<shell::Result<std::uint64_t>> replay_wav(shell::AppHandle& app, std::string path);

}  // namespace quorvel::deepgram
