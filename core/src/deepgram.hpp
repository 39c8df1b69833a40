// The live transcription link: a long-lived task that waits for a speech token, streams PCM blocks to the
// speech service and turns its results into transcript events.
#pragma once

#include "pcm.hpp"

#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/ipc.hpp"
#include "shell/notify.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::deepgram {

// The speech token, shared by the service client (writes) and the transcription task (reads).
struct TokenSlot {
    std::mutex mu;
    std::optional<std::string> token;
};

// Milliseconds since the epoch when the last PCM block was handed to the socket; written by the listen session,
// read by it for `latency_ms`. Outlives sessions. Relaxed ordering: a stale value only shifts a latency.
using LastSent = std::shared_ptr<std::atomic<std::uint64_t>>;

// Where and how the task connects. Production uses the defaults; tests point it at a local server and shorten
// the back-off pauses.
struct LinkOptions {
    std::string endpoint;  // empty = the built-in listen endpoint
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{30000};
    // Resolving, connecting, TLS and the upgrade of one session together; past it the session fails.
    std::chrono::milliseconds connect_limit{10000};
    // When set, maps each back-off delay to the time really paused.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause;
    // PEM certificates trusted besides the system roots.
    std::string extra_ca_pem;
    // A running capture feeds the link a block every mixer tick (50 ms). A link that has taken no block for
    // `silent_after` has no capture feeding it: a session that ends then, with no block waiting, does not reconnect
    // until audio comes again. An open session that has taken none for `close_when_silent` ends itself ("no audio").
    std::chrono::milliseconds silent_after{1000};
    std::chrono::milliseconds close_when_silent{5000};
};

// The full listen endpoint compiled into this build.
std::string_view listen_endpoint();
// Its query, without the "?": what every handshake asks the service for.
inline std::string_view listen_query() {
    const std::string_view url = listen_endpoint();
    const auto q = url.find('?');
    return q == std::string_view::npos ? std::string_view{} : url.substr(q + 1);
}

// Handle on the transcription task. Copying adds a sender to the audio channel and shares the slot and wake-up.
struct DeepgramController {
    shell::Sender<PcmBlock> audio_tx;  // written by the mixer and replay_wav; read only by the task
    std::shared_ptr<TokenSlot> token;  // written by the service commands; copied out by the task
    shell::Notify notify;              // raised after every change of `token`

    static DeepgramController spawn(shell::AppHandle& app);
    static DeepgramController spawn(shell::AppHandle& app, LinkOptions options);
    void set_token(std::string t) const;
    void clear_token() const;
};

enum class ConnState { idle, connecting, open, reconnecting, error, closed };

std::string_view to_string(ConnState s);

// Payload of "deepgram-state".
struct DeepgramStateEvent {
    ConnState state;
    std::optional<std::string> message;
};

shell::OJson to_json(const DeepgramStateEvent& e);

// Payload of "transcript-event".
struct TranscriptEvent {
    std::string kind;  // "interim" or "final"
    std::optional<std::int32_t> speaker;
    double t_start;  // seconds of the speech stream
    double t_end;
    std::string text;  // as received, white space included
    std::uint64_t latency_ms;
    double confidence;
};

shell::OJson to_json(const TranscriptEvent& e);

// One word of an alternative; only `speaker` is used.
struct DgWord {
    std::string word;
    double start;
    double end;
    std::optional<std::int32_t> speaker;
};

// Key text of a final (trimmed, lower-cased) and when it was recorded, in ms since the epoch; oldest first.
using RecentFinals = std::vector<std::pair<std::string, std::uint64_t>>;

std::uint64_t current_millis();

// One message from the speech service to at most one event; `last_sent_ms` is the value read on arrival.
std::optional<TranscriptEvent> parse_message(std::string_view text, std::uint64_t last_sent_ms);

// The speaker carried by most words; ties go to the lowest speaker number.
std::optional<std::int32_t> dominant_speaker(const std::vector<DgWord>& words);

// True when `e` is a final whose text repeats one recorded less than 5000 ms ago (judged against its first copy).
bool is_duplicate_final(RecentFinals& recent, const TranscriptEvent& e);
bool is_duplicate_final(RecentFinals& recent, const TranscriptEvent& e, std::uint64_t now_ms);

// Little-endian bytes of the samples, two per sample.
std::vector<std::uint8_t> pcm_to_le_bytes(const PcmBlock& block);

// The task's end of the audio channel. `held` is a block already taken from the channel when a session ended in
// the same wake-up; the next session sends it first, the next idle wait discards it.
struct BlockSource {
    shell::Receiver<PcmBlock> rx;
    std::optional<PcmBlock> held;
};

// The task's body: idle wait, sessions, reports and back-off. Ends only when every sender is gone.
shell::Task<void> run_loop(shell::AppHandle& app, shell::Receiver<PcmBlock> rx, LastSent last_sent,
                           std::shared_ptr<TokenSlot> slot, shell::Notify notify, LinkOptions options);

// What the task's sessions work with: created by the loop, which owns it, and lent to each session.
struct Link {
    shell::AppHandle& app;
    BlockSource blocks;
    LastSent last_sent;
    std::shared_ptr<TokenSlot> slot;
    shell::Notify notify;
    LinkOptions options;
    bool opened = false;  // whether the latest session got past its handshake
    // When the latest session opened or last took a block from the channel, whichever is later.
    std::chrono::steady_clock::time_point last_audio{};
};

// One listen session; the outcome text of a clean end, or the error text.
shell::Task<shell::Result<std::string>> run_session(Link& link, const std::string& token);

}  // namespace quorvel::deepgram
