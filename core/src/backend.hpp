// The client of the maker's service: authenticated requests, the chat and vision calls, device registration and
// the service session, whose identifiers live in `SessionState`.
#pragma once

#include "json_read.hpp"

#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/secret_store.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::backend {

// A session identifier behind its own mutex, held only for one copy, take or replacement.
class GuardedId {
public:
    GuardedId() = default;
    GuardedId(GuardedId&& other) noexcept : value_(other.take()) {}
    GuardedId& operator=(GuardedId&&) = delete;

    std::optional<std::string> get() const;
    std::optional<std::string> take();
    // Takes the identifier only when it is `id`; true when it was.
    bool take_if(const std::string& id);
    void replace(std::string id);

private:
    mutable std::mutex mu_;
    std::optional<std::string> value_;
};

// One per process, registered first by the setup step. Written by backend_session_start / backend_session_end
// (task threads); read by current_session / current_or_last_session. The two mutexes are never held together.
struct SessionState {
    GuardedId current;  // the service session in progress
    GuardedId last;     // the session that backend_session_end ended most recently, kept for a late recap
};

// The registered SessionState (registered on first use when the setup step has not run, as in unit tests).
SessionState& session_state(shell::AppHandle& app);

// `current`, or "no_active_session".
shell::Result<std::string> current_session(shell::AppHandle& app);
// `current`, else `last`, else "no_active_session".
shell::Result<std::string> current_or_last_session(shell::AppHandle& app);

struct ChatMsg {
    std::string role;  // "system" or "user"
    std::string content;
};

// Reply of the chat and the vision endpoints.
struct ContentResp {
    std::string content;
};

struct RegisterReq {
    std::string deviceId;
    std::string appVersion = "0.3.0";
    std::string platform = "macos";
    std::string osVersion;
};

struct RegisterResp {
    std::string token;
};

struct SttToken {
    std::string provider;
    std::string token;  // the speech service's token for this session
    std::uint64_t expiresIn = 0;
};

struct SessionStartResp {
    std::string sessionId;
    SttToken stt;
};

shell::Result<void> read_content_resp(const json_read::Node& n, ContentResp& out);
shell::Result<void> read_register_resp(const json_read::Node& n, RegisterResp& out);
shell::Result<void> read_session_start_resp(const json_read::Node& n, SessionStartResp& out);

shell::OJson to_json(const RegisterReq& r);
shell::OJson to_json(const SessionStartResp& r);

using HttpResponse = platform::HttpResponse;

// The body as UTF-8 text (invalid sequences become U+FFFD); empty when it could not be read.
std::string body_text(const HttpResponse& r);

// "404 Not Found"; "<unknown status code>" after a code without a standard phrase.
std::string status_text(long code);

// The most reply body bytes a request takes, far above what the service sends: a longer body ends the request with
// an error instead of filling memory.
inline constexpr std::size_t kMaxSessionReply = 64 * 1024;    // registration, session start and end
inline constexpr std::size_t kMaxContentReply = 1024 * 1024;  // chat and vision

// POST `path` under the service's base URL with the bearer device token (as `store` holds it, else the file's) and
// the JSON body (keys sorted), taking at most `max_body` bytes of reply body.
// Any response is handed back; the error is the HTTP client's description when none arrives.
shell::Task<shell::Result<HttpResponse>> authed_post(shell::AppHandle& app, platform::SecretStore& store,
                                                     std::string path, shell::Json body, std::size_t max_body);

// One chat completion for the current (or last ended) service session; the reply's `content`.
shell::Task<shell::Result<std::string>> llm_chat(shell::AppHandle& app, platform::SecretStore& store,
                                                 std::vector<ChatMsg> messages, bool json);

// One vision request for the current service session; the reply's `content`.
shell::Task<shell::Result<std::string>> vision(shell::AppHandle& app, platform::SecretStore& store,
                                               std::string image_b64, std::string prompt);

// Command bodies. The registration keeps the token it is issued in `store`.
shell::Task<shell::Result<void>> backend_register(shell::AppHandle& app, platform::SecretStore& store,
                                                  std::string device_id);
shell::Task<shell::Result<SessionStartResp>> backend_session_start(shell::AppHandle& app, platform::SecretStore& store);
// Ends the service session `session_id` names: only while it is the current one are the speech token cleared, the
// identifier kept as `last` and the end request sent; a session that is no longer current (ended already, or
// replaced by a newer start) changes nothing. Without an identifier it ends whatever session is current.
shell::Task<shell::Result<void>> backend_session_end(shell::AppHandle& app, platform::SecretStore& store,
                                                     std::optional<std::string> session_id = std::nullopt);

// The total deadline of one request, connecting included, until the end of the body.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// How the service client of one application behaves. The app registers none and gets the defaults; a test that
// waits out a stalled service registers its own with a shorter deadline before the first request.
struct ClientOptions {
    std::chrono::milliseconds request_timeout = kRequestTimeout;
};
// The registered ClientOptions, else the defaults.
ClientOptions client_options(shell::AppHandle& app);

}  // namespace quorvel::backend
