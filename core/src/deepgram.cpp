#include "deepgram.hpp"

#include "json_read.hpp"
#include "text_util.hpp"

#include "platform/websocket.hpp"
#include "shell/first_of.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#ifndef QUORVEL_DEEPGRAM_URL
#define QUORVEL_DEEPGRAM_URL \
    "wss://api.deepgram.com/v1/listen?model=nova-2&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true&diarize=true"
#endif

namespace quorvel::deepgram {

namespace net = boost::asio;
using platform::WsConnection;
using platform::WsMessage;
using shell::OJson;
using shell::Result;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
constexpr std::uint64_t kRepeatWindowMs = 5000;

void emit_state(shell::AppHandle& app, ConnState s, std::optional<std::string> message = std::nullopt) {
    app.emit("deepgram-state", to_json(DeepgramStateEvent{s, std::move(message)}));
}

std::optional<std::string> read_slot(TokenSlot& slot) {
    std::lock_guard lock(slot.mu);
    return slot.token;
}

using shell::first_of;
using shell::kFirst;

}  // namespace

std::string_view listen_endpoint() { return QUORVEL_DEEPGRAM_URL; }

// ---------------------------------------------------------------------------------------------------------------
// Records

std::string_view to_string(ConnState s) {
    switch (s) {
        case ConnState::idle: return "idle";
        case ConnState::connecting: return "connecting";
        case ConnState::open: return "open";
        case ConnState::reconnecting: return "reconnecting";
        case ConnState::error: return "error";
        case ConnState::closed: return "closed";
    }
    return "idle";
}

OJson to_json(const DeepgramStateEvent& e) {
    OJson j = OJson::object();
    j["state"] = std::string(to_string(e.state));
    j["message"] = e.message ? OJson(*e.message) : OJson(nullptr);
    return j;
}

OJson to_json(const TranscriptEvent& e) {
    const auto number = [](double x) { return std::isfinite(x) ? OJson(x) : OJson(nullptr); };
    OJson j = OJson::object();
    j["kind"] = e.kind;
    j["speaker"] = e.speaker ? OJson(*e.speaker) : OJson(nullptr);
    j["t_start"] = number(e.t_start);
    j["t_end"] = number(e.t_end);
    j["text"] = e.text;
    j["latency_ms"] = e.latency_ms;
    j["confidence"] = number(e.confidence);
    return j;
}

// ---------------------------------------------------------------------------------------------------------------
// Result parsing

std::uint64_t current_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

namespace {

using json_read::Node;

// A message is read only whole and sound: no key twice in one object, nesting within the limit, and no number
// literal beyond the range of a double. Its positions are of no use to anyone.
constexpr json_read::Options kMessageRules{.unique_keys = true, .finite_numbers = true, .positions = false};

struct Alternative {
    std::string transcript;
    double confidence = 0;
    std::vector<DgWord> words;
};

struct Response {
    std::optional<std::string> type;
    bool is_final = false;
    double start = 0;
    double duration = 0;
    std::optional<std::vector<Alternative>> alternatives;  // absent = no channel
};

// Records of the service are objects only; a fault anywhere refuses the whole message. Fields the service may
// send as null read as absent; the others refuse null like any other value of the wrong kind.

// A speaker number within the range of an int32.
json_read::Reader speaker(std::optional<std::int32_t>& out) {
    return [&out](const Node& n) -> Result<void> {
        if (n.kind == Node::Kind::Unsigned && n.unsigned_value <= static_cast<std::uint64_t>(INT32_MAX)) {
            out = static_cast<std::int32_t>(n.unsigned_value);
            return {};
        }
        if (n.kind == Node::Kind::Integer && n.integer_value >= INT32_MIN && n.integer_value <= INT32_MAX) {
            out = static_cast<std::int32_t>(n.integer_value);
            return {};
        }
        return json_read::mismatch(n, "i32");
    };
}

Result<void> read_word(const Node& n, DgWord& w) {
    return json_read::object_record(n, "Word",
                                    {{"word", true, json_read::text(w.word)},
                                     {"start", true, json_read::f64(w.start)},
                                     {"end", true, json_read::f64(w.end)},
                                     {"speaker", false, json_read::or_null(speaker(w.speaker))}});
}

Result<void> read_alternative(const Node& n, Alternative& a) {
    return json_read::object_record(n, "Alternative",
                                    {{"transcript", true, json_read::text(a.transcript)},
                                     {"confidence", false, json_read::f64(a.confidence)},
                                     {"words", false, json_read::list(a.words, read_word)}});
}

// The channel's alternatives; a channel is read only when present.
json_read::Reader channel(std::optional<std::vector<Alternative>>& out) {
    return [&out](const Node& n) -> Result<void> {
        std::vector<Alternative> alternatives;
        if (auto r = json_read::object_record(
                n, "Channel", {{"alternatives", true, json_read::list(alternatives, read_alternative)}});
            !r)
            return r;
        out = std::move(alternatives);
        return {};
    };
}

Result<void> read_response(const Node& n, Response& r) {
    return json_read::object_record(n, "Response",
                                    {{"type", false, json_read::optional_text(r.type)},
                                     {"is_final", false, json_read::or_null(json_read::boolean(r.is_final))},
                                     {"start", false, json_read::or_null(json_read::f64(r.start))},
                                     {"duration", false, json_read::or_null(json_read::f64(r.duration))},
                                     {"channel", false, json_read::or_null(channel(r.alternatives))}});
}

}  // namespace

std::optional<std::int32_t> dominant_speaker(const std::vector<DgWord>& words) {
    std::map<std::int32_t, std::size_t> counts;
    for (const auto& w : words)
        if (w.speaker) ++counts[*w.speaker];
    std::optional<std::int32_t> best;
    std::size_t best_count = 0;
    for (const auto& [speaker, n] : counts) {  // ascending, so the first of equal counts wins
        if (n > best_count) {
            best = speaker;
            best_count = n;
        }
    }
    return best;
}

std::optional<TranscriptEvent> parse_message(std::string_view text, std::uint64_t last_sent_ms) {
    const auto j = json_read::parse(text, kMessageRules);
    if (!j) return std::nullopt;
    Response r;
    if (!read_response(*j, r)) return std::nullopt;
    if (r.type != "Results") return std::nullopt;
    if (!r.alternatives || r.alternatives->empty()) return std::nullopt;
    Alternative& first = r.alternatives->front();
    if (text::trim(first.transcript).empty()) return std::nullopt;

    const std::uint64_t now = current_millis();
    return TranscriptEvent{
        .kind = r.is_final ? "final" : "interim",
        .speaker = dominant_speaker(first.words),
        .t_start = r.start,
        .t_end = r.start + r.duration,
        .text = std::move(first.transcript),
        .latency_ms = now >= last_sent_ms ? now - last_sent_ms : 0,
        .confidence = first.confidence,
    };
}

bool is_duplicate_final(RecentFinals& recent, const TranscriptEvent& e) {
    if (e.kind != "final") return false;
    return is_duplicate_final(recent, e, current_millis());
}

bool is_duplicate_final(RecentFinals& recent, const TranscriptEvent& e, std::uint64_t now_ms) {
    if (e.kind != "final") return false;
    std::erase_if(recent, [&](const auto& entry) {
        const std::uint64_t age = now_ms >= entry.second ? now_ms - entry.second : 0;
        return age >= kRepeatWindowMs;
    });
    std::string key = text::lower(text::trim(e.text));
    if (std::any_of(recent.begin(), recent.end(), [&](const auto& entry) { return entry.first == key; })) return true;
    recent.emplace_back(std::move(key), now_ms);
    return false;
}

std::vector<std::uint8_t> pcm_to_le_bytes(const PcmBlock& block) {
    std::vector<std::uint8_t> out;
    out.reserve(block.size() * 2);
    for (const std::int16_t s : block) {
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Listen session

namespace {

// Hands every message of the connection to the session, in order, until the connection ends.
shell::Task<void> read_messages(WsConnection conn, shell::Sender<WsMessage> out) {
    for (;;) {
        WsMessage m = co_await conn.read();
        const bool last = m.kind != WsMessage::Kind::text && m.kind != WsMessage::Kind::other;
        out.send(std::move(m));
        if (last) co_return;
    }
}

// CloseStream, then a close frame, which ends in the background while the session returns at once.
shell::Task<void> close_stream(WsConnection& conn) {
    co_await conn.write_text(kCloseStream);
    conn.close();
}

// What one wait of a session brought; a block and a message can come in the same wake-up.
struct Arrivals {
    std::optional<PcmBlock> block;  // taken from the audio channel
    bool senders_gone = false;      // the audio channel has no sender left
    bool from_reader = false;       // the reader sent `message`, or ended when it is empty
    std::optional<WsMessage> message;
    bool woken = false;  // the token slot was signalled
    bool idle = false;   // no block came for `close_when_silent`
};

// One open connection of the link: blocks go out as binary frames, the reader's messages become events, and the
// first of the connection's end, the audio channel's end, a change of the token and a span without audio ends it
// with its outcome.
class Stream {
public:
    Stream(Link& link, WsConnection& conn, const std::string& token, const net::any_io_executor& ex)
        : link_(link), conn_(conn), token_(token), idle_timer_(ex) {}

    shell::Task<Result<std::string>> run() {
        auto ex = co_await net::this_coro::executor;
        // The reader gets a copy: `msg_tx_` outlives `msg_rx_` here, so the receiver is never the channel's last
        // owner (Receiver::close frees a last-owned state while still holding its lock).
        net::co_spawn(ex, read_messages(conn_, msg_tx_), net::detached);
        emit_state(link_.app, ConnState::open);
        link_.last_audio = std::chrono::steady_clock::now();
        if (auto end = co_await send_held_block()) co_return std::move(*end);
        for (;;) {
            Arrivals got = co_await next_arrivals();
            // Messages first: a result that arrived with a block is not held back by its write, and when the
            // connection has ended the block stays for the next session.
            if (got.from_reader) {
                if (auto end = take_message(got)) co_return std::move(*end);
            }
            if (got.block) {
                link_.last_audio = std::chrono::steady_clock::now();
                if (auto w = co_await send_block(*got.block); !w.ok)
                    co_return co_await after_failed_write(std::move(w));
            }
            if (got.senders_gone) co_return co_await close_with(std::string("channel closed"));
            if (got.woken && read_slot(*link_.slot) != token_)
                co_return co_await close_with(std::string("session ended"));
            // Every capture has stopped: the connection is not held open for nothing.
            if (got.idle) co_return co_await close_with(std::string("no audio"));
        }
    }

private:
    // The block a previous session took from the channel but did not send goes first.
    shell::Task<std::optional<Result<std::string>>> send_held_block() {
        BlockSource& blocks = link_.blocks;
        if (!blocks.held) co_return std::nullopt;
        auto w = co_await send_block(*blocks.held);
        blocks.held.reset();
        if (!w.ok) co_return co_await after_failed_write(std::move(w));
        co_return std::nullopt;
    }

    shell::Task<Arrivals> next_arrivals() {
        auto ex = co_await net::this_coro::executor;
        idle_timer_.expires_at(link_.last_audio + link_.options.close_when_silent);
        auto group = first_of(ex, link_.blocks.rx.async_recv(net::deferred), msg_rx_.async_recv(net::deferred),
                              link_.notify.async_wait(net::deferred), idle_timer_.async_wait(net::deferred));
        auto [order, block_ec, block, msg_ec, msg, wake_ec, idle_ec] =
            co_await group.async_wait(kFirst, net::use_awaitable);
        Arrivals got;
        if (!block_ec) {
            got.senders_gone = !block;
            got.block = std::move(block);
        }
        if (!msg_ec) {
            got.from_reader = true;
            got.message = std::move(msg);
        }
        got.woken = !wake_ec;
        got.idle = !idle_ec && !got.block;
        co_return got;
    }

    // How the write ended; a failure ends the session through `after_failed_write`.
    shell::Task<platform::WsWritten> send_block(const PcmBlock& block) {
        const auto bytes = pcm_to_le_bytes(block);
        link_.last_sent->store(current_millis(), std::memory_order_relaxed);
        co_return co_await conn_.write_binary(bytes);
    }

    // The session's outcome when the reader's message (or its end) ends it; a block that came with it stays for
    // the next session.
    std::optional<Result<std::string>> take_message(Arrivals& got) {
        std::optional<Result<std::string>> end =
            got.message ? handle(*got.message) : Result<std::string>(std::string("stream ended"));
        if (!end) return std::nullopt;
        if (got.block) link_.blocks.held = std::move(got.block);
        conn_.drop();
        return end;
    }

    // One message from the reader; the session's outcome when it is the reader's end.
    std::optional<Result<std::string>> handle(const WsMessage& m) {
        switch (m.kind) {
            case WsMessage::Kind::text:
                if (auto ev = parse_message(m.data, link_.last_sent->load(std::memory_order_relaxed));
                    ev && !is_duplicate_final(recent_, *ev))
                    link_.app.emit("transcript-event", to_json(*ev));
                return std::nullopt;
            case WsMessage::Kind::other: return std::nullopt;
            case WsMessage::Kind::close: return Result<std::string>(std::string("remote close"));
            case WsMessage::Kind::ended: return Result<std::string>(std::string("stream ended"));
            case WsMessage::Kind::failed:
                return Result<std::string>(shell::err(fmt::format("read failed: {}", m.data)));
        }
        return std::nullopt;
    }

    // Results the reader received before the connection went down are delivered, not dropped with the connection.
    // Dropping it ends the reader, so this waits only for what is already on its way. A write that was cancelled
    // because the peer's close or failure tore the connection down takes the reader's outcome, which names the cause.
    shell::Task<Result<std::string>> after_failed_write(platform::WsWritten w) {
        conn_.drop();
        for (;;) {
            auto [rec, m] = co_await msg_rx_.async_recv(kAwait);
            if (rec || !m) break;
            if (auto end = handle(*m)) {
                if (w.cancelled) co_return std::move(*end);
                break;
            }
        }
        co_return shell::err(fmt::format("write failed: {}", w.error));
    }

    // The session's own end: CloseStream and a close frame, then `outcome` at once.
    shell::Task<Result<std::string>> close_with(std::string outcome) {
        co_await close_stream(conn_);
        co_return outcome;
    }

    Link& link_;
    WsConnection& conn_;
    const std::string& token_;
    std::pair<shell::Sender<WsMessage>, shell::Receiver<WsMessage>> messages_ = shell::unbounded_channel<WsMessage>();
    shell::Sender<WsMessage>& msg_tx_ = messages_.first;
    shell::Receiver<WsMessage>& msg_rx_ = messages_.second;
    RecentFinals recent_;
    net::steady_timer idle_timer_;
};

}  // namespace

namespace {

// A connect on its own, so that the session can watch the token slot meanwhile.
struct Opening {
    std::optional<Result<void>> result;
    shell::Notify done;  // raised once `result` is set
};

shell::Task<void> open_in_background(WsConnection conn, platform::WsEndpoint ep, std::string auth, std::string ca_pem,
                                     std::chrono::milliseconds limit, std::shared_ptr<Opening> opening) {
    opening->result = co_await conn.open(ep, auth, ca_pem, limit);
    opening->done.notify_one();
}

// Connects within the link's time limit; a token changed or cleared meanwhile cuts the connect short and gives no
// connection. The error is the connection's own reason.
shell::Task<Result<std::optional<WsConnection>>> open_watching_slot(Link& link, const platform::WsEndpoint& ep,
                                                                    const std::string& auth, const std::string& token) {
    auto ex = co_await net::this_coro::executor;
    WsConnection conn = WsConnection::prepare(ex, ep);
    auto opening = std::make_shared<Opening>();
    net::co_spawn(ex,
                  open_in_background(conn, ep, auth, link.options.extra_ca_pem, link.options.connect_limit, opening),
                  net::detached);
    for (;;) {
        auto group = first_of(ex, opening->done.async_wait(net::deferred), link.notify.async_wait(net::deferred));
        auto [order, done_ec, wake_ec] = co_await group.async_wait(kFirst, net::use_awaitable);
        if (!wake_ec && read_slot(*link.slot) != token) {
            conn.drop();
            co_return std::optional<WsConnection>{};
        }
        if (!done_ec) {
            if (!*opening->result) co_return shell::err(opening->result->error());
            co_return std::optional<WsConnection>(std::move(conn));
        }
    }
}

}  // namespace

shell::Task<Result<std::string>> run_session(Link& link, const std::string& token) {
    const std::string& endpoint = link.options.endpoint;
    auto ep = platform::parse_ws_url(endpoint.empty() ? listen_endpoint() : std::string_view(endpoint));
    if (!ep) co_return shell::err(fmt::format("invalid deepgram url: {}", ep.error()));
    std::string auth = "Token " + token;
    if (!platform::valid_header_value(auth)) co_return shell::err("bad auth header: failed to parse header value");
    link.opened = false;
    auto conn = co_await open_watching_slot(link, *ep, auth, token);
    if (!conn) co_return shell::err(fmt::format("deepgram connect failed: {}", conn.error()));
    if (!*conn) co_return std::string("session ended");
    link.opened = true;
    Stream stream(link, **conn, token, co_await net::this_coro::executor);
    co_return co_await stream.run();
}

// ---------------------------------------------------------------------------------------------------------------
// Transcription task

namespace {

// The pause before the same token connects again; a change of the token slot (a new token, or none) ends it.
shell::Task<void> back_off(Link& link, std::chrono::milliseconds delay, const std::string& token) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex, link.options.pause ? link.options.pause(delay) : delay);
    for (;;) {
        auto group = first_of(ex, timer.async_wait(net::deferred), link.notify.async_wait(net::deferred));
        auto [order, timer_ec, wake_ec] = co_await group.async_wait(kFirst, net::use_awaitable);
        if (!timer_ec) co_return;
        if (!wake_ec && read_slot(*link.slot) != token) co_return;
    }
}

// Idle until the slot holds a token; blocks that arrive meanwhile are dropped. None once every sender is gone.
// `reported` when "idle" has been emitted already.
shell::Task<std::optional<std::string>> wait_for_token(Link& link, bool reported = false) {
    std::optional<std::string> token = read_slot(*link.slot);
    if (token) co_return token;
    if (!reported) emit_state(link.app, ConnState::idle);
    link.blocks.held.reset();
    auto ex = co_await net::this_coro::executor;
    while (!token) {
        auto group = first_of(ex, link.blocks.rx.async_recv(net::deferred), link.notify.async_wait(net::deferred));
        auto [order, block_ec, block, wake_ec] = co_await group.async_wait(kFirst, net::use_awaitable);
        if (!block_ec && !block) co_return std::nullopt;  // every sender is gone
        token = read_slot(*link.slot);
    }
    co_return token;
}

// Whether no capture fed the session that just ended (it went `silent_after` without a block, and none waits
// since): connecting again would only open a connection for nothing, and a service that closes a silent link
// would close it again.
bool resting(const Link& link) {
    return link.opened && !link.blocks.held && link.blocks.rx.size() == 0 &&
           std::chrono::steady_clock::now() - link.last_audio >= link.options.silent_after;
}

enum class Rest { audio, slot_changed, senders_gone };

// While the slot keeps `token`, idle until a block comes, which is held for the next session.
shell::Task<Rest> wait_for_audio(Link& link, const std::string& token) {
    emit_state(link.app, ConnState::idle);
    auto ex = co_await net::this_coro::executor;
    for (;;) {
        auto group = first_of(ex, link.blocks.rx.async_recv(net::deferred), link.notify.async_wait(net::deferred));
        auto [order, block_ec, block, wake_ec] = co_await group.async_wait(kFirst, net::use_awaitable);
        if (!block_ec) {
            if (!block) co_return Rest::senders_gone;
            link.blocks.held = std::move(block);
            co_return Rest::audio;
        }
        if (read_slot(*link.slot) != token) co_return Rest::slot_changed;
    }
}

// How a session ended, as the page and the log are told.
void report_end(shell::AppHandle& app, const Result<std::string>& outcome) {
    if (!outcome) {
        emit_state(app, ConnState::error, outcome.error());
        std::cerr << "deepgram session error: " << outcome.error() << std::endl;
    } else {
        emit_state(app, ConnState::closed, fmt::format("Session ended: {}", *outcome));
    }
}

}  // namespace

shell::Task<void> run_loop(shell::AppHandle& app, shell::Receiver<PcmBlock> rx, LastSent last_sent,
                           std::shared_ptr<TokenSlot> slot, shell::Notify notify, LinkOptions options) {
    Link link{app,
              BlockSource{std::move(rx), std::nullopt},
              std::move(last_sent),
              std::move(slot),
              std::move(notify),
              std::move(options)};
    const LinkOptions& opts = link.options;
    auto delay = opts.first_delay;
    std::optional<std::string> last_token;  // the token of the latest session
    bool reported_idle = false;             // "idle" emitted by the rest that the loop comes back from
    for (;;) {
        const std::optional<std::string> token = co_await wait_for_token(link, reported_idle);
        reported_idle = false;
        if (!token) co_return;

        // A new token belongs to a new service session, which owes nothing to the old one's failures.
        if (token != last_token) delay = opts.first_delay;
        last_token = token;
        emit_state(app, ConnState::connecting);
        const auto outcome = co_await run_session(link, *token);
        report_end(app, outcome);
        // Only a session that ran says the service is reachable; a connect cut short says nothing.
        if (outcome && link.opened) delay = opts.first_delay;

        // Empty: idle. Another token: it connects at once.
        if (read_slot(*link.slot) != token) continue;
        // No capture feeds the link: it rests until audio comes (then it connects at once, with the same token)
        // or the token changes. The back-off delay stands, as after any idle spell.
        if (resting(link)) {
            const Rest rest = co_await wait_for_audio(link, *token);
            if (rest == Rest::senders_gone) co_return;
            reported_idle = rest == Rest::slot_changed;
            continue;
        }
        emit_state(app, ConnState::reconnecting);
        co_await back_off(link, delay, *token);
        delay = std::min(delay * 2, opts.max_delay);
    }
}

DeepgramController DeepgramController::spawn(shell::AppHandle& app) { return spawn(app, LinkOptions{}); }

DeepgramController DeepgramController::spawn(shell::AppHandle& app, LinkOptions options) {
    auto [tx, rx] = shell::unbounded_channel<PcmBlock>();
    DeepgramController c{std::move(tx), std::make_shared<TokenSlot>(), shell::Notify{}};
    auto last_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    // One strand: the session's waits, its reader and its writes never run at the same time.
    net::co_spawn(net::make_strand(app.runtime().io()),
                  run_loop(app, std::move(rx), std::move(last_sent), c.token, c.notify, std::move(options)),
                  [](std::exception_ptr e) {
                      if (e) std::rethrow_exception(e);
                  });
    return c;
}

void DeepgramController::set_token(std::string t) const {
    {
        std::lock_guard lock(token->mu);
        token->token = std::move(t);
    }
    // The signal is raised only once the new content is visible to a reader of the slot.
    shell::Notify n = notify;
    n.notify_one();
}

void DeepgramController::clear_token() const {
    {
        std::lock_guard lock(token->mu);
        token->token.reset();
    }
    shell::Notify n = notify;
    n.notify_one();
}

}  // namespace quorvel::deepgram
