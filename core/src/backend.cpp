/*
 * Holds the service client: the session identifiers behind `GuardedId`, the JSON readers and
 * writers for the service's records, and the blocking POST helpers that every request goes
 * through. Each request serializes its body up front, then hands a closure to the runtime's peer
 * pool with the configured deadline; the closure reads the base URL, checks its origin, looks up
 * the token bound to that origin and sends. A non-2xx status becomes an error carrying the status
 * phrase, and a 2xx reply is parsed with `json_read`. Session start and end move identifiers
 * between `current` and `last` and pass the speech token to the Deepgram controller when one is
 * registered.
 */
#include "backend.hpp"

#include "deepgram.hpp"
#include "settings.hpp"
#include "text_util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace quorvel::backend {

using shell::Json;
using shell::OJson;
using shell::Result;

// ---------------------------------------------------------------------------------------------------------------
// Session state

std::optional<std::string> GuardedId::get() const {
    // Returns a copy taken under the lock, so the caller's value stays valid after a concurrent
    // take or replace.
    std::lock_guard lock(mu_);
    return value_;
}

std::optional<std::string> GuardedId::take() {
    // `std::exchange` leaves the slot empty and hands back what was there, so only one caller of
    // take ever gets a given identifier.
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
}

bool GuardedId::take_if(const std::string& id) {
    // Comparing an empty optional with `id` counts as unequal, so an empty slot returns false. For
    // example, with `value_` "a", take_if("b") returns false and keeps "a".
    std::lock_guard lock(mu_);
    if (value_ != id) return false;
    value_.reset();
    return true;
}

void GuardedId::replace(std::string id) {
    std::lock_guard lock(mu_);
    value_ = std::move(id);
}

SessionState& session_state(shell::AppHandle& app) {
    // Registers a default SessionState on first use and then looks it up again, so the caller
    // always gets the instance the state store holds, never the temporary that was passed to
    // manage.
    if (auto* s = app.state().try_get<SessionState>()) return *s;
    app.state().manage(SessionState{});
    return *app.state().try_get<SessionState>();
}

Result<std::string> current_session(shell::AppHandle& app) {
    if (auto id = session_state(app).current.get()) return std::move(*id);
    return shell::err("no_active_session");
}

Result<std::string> current_or_last_session(shell::AppHandle& app) {
    SessionState& s = session_state(app);
    // `current` wins over `last`, so a chat during a live session never goes to the one ended
    // before it.
    if (auto id = s.current.get()) return std::move(*id);
    if (auto id = s.last.get()) return std::move(*id);
    return shell::err("no_active_session");
}

// ---------------------------------------------------------------------------------------------------------------
// Records

shell::Result<void> read_content_resp(const json_read::Node& n, ContentResp& out) {
    // The `true` marks "content" as required, so a reply without it is a read error rather than an
    // empty string.
    return json_read::record(n, "ContentResp", {{"content", true, json_read::text(out.content)}});
}

shell::Result<void> read_register_resp(const json_read::Node& n, RegisterResp& out) {
    return json_read::record(n, "RegisterResp", {{"token", true, json_read::text(out.token)}});
}

namespace {

shell::Result<void> read_stt_token(const json_read::Node& n, SttToken& out) {
    // All three fields are required; `expiresIn` is read as an unsigned 64-bit number.
    return json_read::record(n, "SttToken",
                             {{"provider", true, json_read::text(out.provider)},
                              {"token", true, json_read::text(out.token)},
                              {"expiresIn", true, json_read::u64(out.expiresIn)}});
}

}  // namespace

shell::Result<void> read_session_start_resp(const json_read::Node& n, SessionStartResp& out) {
    // The nested "stt" object is read by `read_stt_token` straight into `out.stt`, through a
    // lambda that captures `out` by reference.
    return json_read::record(n, "SessionStartResp",
                             {{"sessionId", true, json_read::text(out.sessionId)},
                              {"stt", true, [&out](const json_read::Node& v) { return read_stt_token(v, out.stt); }}});
}

OJson to_json(const RegisterReq& r) {
    OJson j = OJson::object();
    j["deviceId"] = r.deviceId;
    j["appVersion"] = r.appVersion;
    j["platform"] = r.platform;
    j["osVersion"] = r.osVersion;
    return j;
}

// Writes the same nesting that `read_session_start_resp` reads, with `stt` as an inner object.
OJson to_json(const SessionStartResp& r) {
    OJson stt = OJson::object();
    stt["provider"] = r.stt.provider;
    stt["token"] = r.stt.token;
    stt["expiresIn"] = r.stt.expiresIn;
    OJson j = OJson::object();
    j["sessionId"] = r.sessionId;
    j["stt"] = std::move(stt);
    return j;
}

// ---------------------------------------------------------------------------------------------------------------
// HTTP

std::string body_text(const HttpResponse& r) { return r.body_complete ? text::utf8_lossy(r.body) : std::string(); }

std::string status_text(long code) {
    // Checked by a linear scan on each call. For example, 404 gives "404 Not Found", while 299 is
    // absent and gives "299 <unknown status code>".
    static const std::pair<long, const char*> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [c, phrase] : kPhrases)
        if (c == code) return fmt::format("{} {}", code, phrase);
    return fmt::format("{} <unknown status code>", code);
}

namespace {

// Inclusive on both ends: 204 counts as success, while 199 and 300 do not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// One POST, blocking: runs on the runtime's peer pool (`on_peer_pool`), its deadline the time that is left of the
// call's, which runs from when the request was made. `bearer` absent sends no Authorization header.
Result<HttpResponse> post_json(const std::string& url, std::string_view body, const std::optional<std::string>& bearer,
                               std::chrono::milliseconds timeout, std::size_t max_body) {
    // `body` is a view into the caller's text, which must stay alive until `http_request` returns.
    platform::HttpRequest request{.url = url, .post = true, .body = body};
    request.timeout = timeout;
    request.max_body = max_body;
    request.headers.reserve(3);  // no reallocation leaves a copy of the token behind
    request.headers.push_back("Content-Type: application/json");
    // Large bodies (screenshots) would otherwise wait for a 100-continue that the service need not send.
    request.headers.push_back("Expect:");
    // The header is added only when `bearer` holds a value, so registration, which passes nullopt,
    // sends no Authorization line.
    if (bearer) request.headers.push_back("Authorization: Bearer " + *bearer);
    // A redirect that would carry the token, or take the reply, to another service is refused.
    request.same_origin_redirects = true;
    // Whatever the client returns, response or error, is passed back unchanged once the header
    // copies are wiped.
    auto response = platform::http_request(request);
    // The header line held the token; it must not outlive the request.
    for (std::string& h : request.headers) std::fill(h.begin(), h.end(), '\0');
    return response;
}

// The origin of the service at `base`. Plain http only reaches this computer (a local service in development):
// anywhere else the token and the meeting's text would cross the network in the clear.
Result<platform::HttpOrigin> service_origin(const std::string& base) {
    // An empty result means the URL is not http or https, and that is reported with the URL
    // itself.
    auto origin = platform::http_origin(base);
    if (!origin) return shell::err(fmt::format("the service URL is not an http or https URL: {}", base));
    // For example, an http URL whose host is a loopback address passes, while an http URL naming
    // any other host is refused before any token is read.
    if (origin->scheme == "http" && !origin->loopback())
        return shell::err(fmt::format("the service at {} must be reached over https", origin->text()));
    return std::move(*origin);
}

// An indent of -1 gives compact one-line output; `replace` puts U+FFFD in place of invalid UTF-8
// instead of throwing during the dump.
std::string dump(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A call that waited for a free thread of the peer pool until its deadline: the client's own words for a deadline.
shell::Error not_sent_in_time(std::chrono::milliseconds deadline) {
    return shell::err(
        fmt::format("Operation timed out after {} milliseconds: every connection was busy, so the request was not sent",
                    deadline.count()));
}

// The line may carry a reply's body: it is cut to the length of an error text.
void print_line(std::ostream& out, const std::string& line) { out << (shell::clip_text(line) + "\n") << std::flush; }

}  // namespace

// Returns a copy: the registered options when present, otherwise the 30000 ms default.
ClientOptions client_options(shell::AppHandle& app) {
    if (const auto* options = app.state().try_get<ClientOptions>()) return *options;
    return {};
}

shell::Task<Result<HttpResponse>> authed_post(shell::AppHandle& app, platform::SecretStore& store, std::string path,
                                              Json body, std::size_t max_body) {
    // Serialized before the closure is built, so the closure owns the text and the JSON body can
    // go.
    std::string text = dump(body);
    // Named rather than a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    const auto deadline = client_options(app).request_timeout;
    // The closure holds references to `app` and `store`, so both must outlive the pooled request.
    auto send = [&app, &store, path = std::move(path), text = std::move(text),
                 max_body](std::chrono::milliseconds remaining) -> Result<HttpResponse> {
        // The base URL and the token are read when the request is sent, not when it is queued, so
        // a settings change made in between is what counts.
        const std::string base = settings::backend_base(app);
        auto origin = service_origin(base);
        if (!origin) return shell::err(origin.error());
        // A service other than the one that issued the token gets none (it registers anew).
        const std::string token = settings::device_token_for(app, store, *origin).value_or("");
        return post_json(base + path, text, token, remaining, max_body);
    };
    // The third argument is the result handed back when no pool thread frees up before `deadline`
    // runs out.
    auto result = co_await app.runtime().on_peer_pool(deadline, std::move(send),
                                                      Result<HttpResponse>(not_sent_in_time(deadline)));
    co_return result;
}

shell::Task<Result<std::string>> llm_chat(shell::AppHandle& app, platform::SecretStore& store,
                                          std::vector<ChatMsg> messages, bool json) {
    // Uses the last ended session when none is live, so a recap asked for after the meeting has
    // ended still has an identifier.
    auto session = current_or_last_session(app);
    if (!session) co_return shell::err(session.error());
    Json wire_messages = Json::array();
    // `messages` is owned by the coroutine, so role and content are moved into the wire array
    // rather than copied.
    for (auto& m : messages)
        wire_messages.push_back(Json{{"role", std::move(m.role)}, {"content", std::move(m.content)}});
    Json body{
        {"json", json}, {"messages", std::move(wire_messages)}, {"model", "deepseek-chat"}, {"sessionId", *session}};
    auto resp = co_await authed_post(app, store, std::string("/v1/llm/chat"), std::move(body), kMaxContentReply);
    if (!resp) co_return shell::err(resp.error());
    // Empty when the body arrived incomplete, so the error below then carries only the status.
    const std::string text = body_text(*resp);
    // For example, a 429 reply yields "llm/chat 429 Too Many Requests: " followed by the body.
    if (!is_success(resp->status))
        co_return shell::err(fmt::format("llm/chat {}: {}", status_text(resp->status), text));
    auto parsed = json_read::read<ContentResp>(text, read_content_resp);
    if (!parsed) co_return shell::err(parsed.error());
    co_return std::move(parsed->content);
}

shell::Task<Result<std::string>> vision(shell::AppHandle& app, platform::SecretStore& store, std::string image_b64,
                                        std::string prompt) {
    // Unlike chat, only a live session qualifies: after an end, this returns "no_active_session"
    // without sending anything.
    auto session = current_session(app);
    if (!session) co_return shell::err(session.error());
    Json body{{"imageB64", std::move(image_b64)},
              {"model", "gemini-flash-lite"},
              {"prompt", std::move(prompt)},
              {"sessionId", *session}};
    auto resp = co_await authed_post(app, store, std::string("/v1/vision"), std::move(body), kMaxContentReply);
    if (!resp) co_return shell::err(resp.error());
    const std::string text = body_text(*resp);
    if (!is_success(resp->status)) co_return shell::err(fmt::format("vision {}: {}", status_text(resp->status), text));
    auto parsed = json_read::read<ContentResp>(text, read_content_resp);
    if (!parsed) co_return shell::err(parsed.error());
    co_return std::move(parsed->content);
}

// ---------------------------------------------------------------------------------------------------------------
// Registration and service sessions

shell::Task<Result<void>> backend_register(shell::AppHandle& app, platform::SecretStore& store, std::string device_id) {
    // Only `deviceId` is filled in; `appVersion` and `platform` keep their defaults, and
    // `osVersion` stays empty.
    RegisterReq req;
    req.deviceId = std::move(device_id);
    std::string text = to_json(req).dump(-1, ' ', false, OJson::error_handler_t::replace);
    const auto deadline = client_options(app).request_timeout;
    auto send = [&app, &store, text = std::move(text)](std::chrono::milliseconds remaining) -> Result<void> {
        const std::string base = settings::backend_base(app);
        auto origin = service_origin(base);
        if (!origin) return shell::err(origin.error());
        // Registration has no token yet, so it is sent without a bearer.
        auto resp = post_json(base + "/v1/register", text, std::nullopt, remaining, kMaxSessionReply);
        if (!resp) return shell::err(resp.error());
        if (!is_success(resp->status))
            return shell::err(fmt::format("register {}: {}", status_text(resp->status), body_text(*resp)));
        // A 2xx reply whose body was cut short is an error here, rather than an empty text handed
        // to the parser.
        if (!resp->body_complete) return shell::err("error reading the response body");
        auto parsed = json_read::read<RegisterResp>(text::utf8_lossy(resp->body), read_register_resp);
        if (!parsed) return shell::err("error decoding response body: " + parsed.error());
        // Bound to the service it was asked of, whatever the settings say by now.
        return settings::set_device_token(app, store, parsed->token, *origin);
    };
    auto result =
        co_await app.runtime().on_peer_pool(deadline, std::move(send), Result<void>(not_sent_in_time(deadline)));
    co_return result;
}

shell::Task<Result<SessionStartResp>> backend_session_start(shell::AppHandle& app, platform::SecretStore& store) {
    SessionState& state = session_state(app);
    // Taking the identifier empties `current` for the whole start, and the stale one is not kept
    // as `last`.
    std::optional<std::string> stale = state.current.take();
    if (stale) {
        // A session that was started and never ended: close it on the service; its outcome changes nothing.
        Json end_body = Json::object();
        end_body["sessionId"] = std::move(*stale);
        // A failure or a non-2xx reply on this end is dropped; the start below is sent either way.
        auto ignored =
            co_await authed_post(app, store, std::string("/v1/session/end"), std::move(end_body), kMaxSessionReply);
        (void)ignored;
    }
    auto resp = co_await authed_post(app, store, std::string("/v1/session/start"), Json::object(), kMaxSessionReply);
    if (!resp) {
        print_line(std::cerr, fmt::format("[session] start request failed: {}", resp.error()));
        co_return shell::err(resp.error());
    }
    const std::string text = body_text(*resp);
    if (!is_success(resp->status)) {
        print_line(std::cerr, fmt::format("[session] start rejected ({}): {}", status_text(resp->status), text));
        // The error here is the reply body alone, with the status only in the log line, and it is
        // empty when the body was incomplete.
        co_return shell::err(text);
    }
    auto parsed = json_read::read<SessionStartResp>(text, read_session_start_resp);
    if (!parsed) co_return shell::err(parsed.error());
    // `current` is set only after a successful parse, so a failed start leaves no session current.
    state.current.replace(parsed->sessionId);
    print_line(std::cout, fmt::format("[session] started: {}", parsed->sessionId));
    // The speech token reaches the Deepgram controller only when one is registered; without it,
    // the token is just returned to the caller.
    if (auto* dg = app.state().try_get<deepgram::DeepgramController>()) dg->set_token(parsed->stt.token);
    co_return std::move(*parsed);
}

shell::Task<Result<void>> backend_session_end(shell::AppHandle& app, platform::SecretStore& store,
                                              std::optional<std::string> session_id) {
    SessionState& state = session_state(app);
    std::optional<std::string> id;
    if (session_id) {
        // A late end of an earlier session must not touch the one that runs now, nor its speech token.
        if (!state.current.take_if(*session_id)) co_return Result<void>{};
        id = std::move(session_id);
    }
    // Cleared before the identifier is looked up, so a call without an identifier clears the token
    // even when no session is current.
    if (auto* dg = app.state().try_get<deepgram::DeepgramController>()) dg->clear_token();
    if (!id) id = state.current.take();
    if (!id) co_return Result<void>{};
    // Kept as `last` before the request is sent, so a late recap can name this session even when
    // the end request fails.
    state.last.replace(*id);
    Json body = Json::object();
    body["sessionId"] = *id;
    auto resp = co_await authed_post(app, store, std::string("/v1/session/end"), std::move(body), kMaxSessionReply);
    if (!resp) co_return shell::err(resp.error());
    // Unlike the other calls, this error carries only the status phrase and not the body.
    if (!is_success(resp->status)) co_return shell::err(fmt::format("session_end {}", status_text(resp->status)));
    co_return Result<void>{};
}

}  // namespace quorvel::backend
