// The live transcription link: a long-lived task that waits for a speech token, streams PCM blocks to the
// speech service and turns its results into transcript events.
#pragma once

#include "pcm.hpp"

#include "../shell/app.hpp"
#include "../shell/channel.hpp"
#include "../shell/notify.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::deepgram {

// The speech token, shared by the service client (writes) and the transcription task (reads).
struct TokenSlot {
    std::mutex mu;
    std::optional<std::string> token;
};

// Handle on the transcription task. Copying adds a sender to the audio channel and shares the slot and wake-up.
struct DeepgramController {
    shell::Sender<PcmBlock> audio_tx;
    std::shared_ptr<TokenSlot> token;
    shell::Notify notify;

    static DeepgramController spawn(shell::AppHandle& app);
    void set_token(std::string t) const;
    void clear_token() const;
};

}  // namespace quorvel::deepgram
