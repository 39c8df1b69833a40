#include "backend.hpp"

#include "deepgram.hpp"
#include "settings.hpp"
#include "text_util.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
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
    std::lock_guard lock(mu_);
    return value_;
}

std::optional<std::string> GuardedId::take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
}

void GuardedId::replace(std::string id) {
    std::lock_guard lock(mu_);
    value_ = std::move(id);
}

SessionState& session_state(shell::AppHandle& app) {
    if (auto* s = app.state().try_get<SessionState>()) return *s;
    app.state().manage(SessionState{});
    return *app.state().try_get<SessionState>();
}

Result<std::string> current_session(shell::AppHandle& app) {
    if (auto id = session_state(app).current.get()) return std::move(*id);
    return shell::err("no_active_session");
}

Result<std::string> session_for_recap(shell::AppHandle& app) {
    SessionState& s = session_state(app);
    if (auto id = s.current.get()) return std::move(*id);
    if (auto id = s.last.get()) return std::move(*id);
    return shell::err("no_active_session");
}

// ---------------------------------------------------------------------------------------------------------------
// Records

shell::Result<void> read_content_resp(const json_read::Node& n, ContentResp& out) {
    return json_read::record(n, "ContentResp", {{"content", true, json_read::text(out.content)}});
}

shell::Result<void> read_register_resp(const json_read::Node& n, RegisterResp& out) {
    return json_read::record(n, "RegisterResp", {{"token", true, json_read::text(out.token)}});
}

namespace {

shell::Result<void> read_stt_token(const json_read::Node& n, SttToken& out) {
    return json_read::record(n, "SttToken",
                             {{"provider", true, json_read::text(out.provider)},
                              {"token", true, json_read::text(out.token)},
                              {"expiresIn", true, json_read::u64(out.expiresIn)}});
}

}  // namespace

shell::Result<void> read_session_start_resp(const json_read::Node& n, SessionStartResp& out) {
    return json_read::record(
        n, "SessionStartResp",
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

std::atomic<long> g_timeout_ms{kRequestTimeout.count()};

bool is_success(long status) { return status >= 200 && status <= 299; }

// What the header callback sees of the responses of one transfer (redirects included).
struct Transfer {
    HttpResponse response;
    long head_status = 0;
    bool head_has_location = false;
    bool final_head = false;  // the head of the response that is handed back has arrived
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        t->response.body.clear();
        t->head_has_location = false;
        t->final_head = false;
        const size_t sp = line.find(' ');
        t->head_status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line.empty()) {
        const bool informational = t->head_status >= 100 && t->head_status < 200;
        const bool redirect = t->head_status >= 300 && t->head_status < 400 && t->head_has_location;
        t->final_head = !informational && !redirect;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name == "location") t->head_has_location = true;
        t->response.headers.emplace_back(std::move(name), std::string(value));
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response.body.append(data, size * count);
    return size * count;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One POST on a handle of its own. Blocking: runs on a thread of its own (the runtime's `on_own_thread`), started
// when the request is made, so its deadline runs from then. `bearer` absent sends no Authorization header.
Result<HttpResponse> post_json(const std::string& url, const std::string& body, const std::optional<std::string>& bearer) {
    init_curl_once();
    CURL* curl = curl_easy_init();
    if (!curl) return shell::err("failed to create the HTTP client");
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Large bodies (screenshots) would otherwise wait for a 100-continue that the service need not send.
    headers = curl_slist_append(headers, "Expect:");
    std::string auth;
    if (bearer) {
        auth = "Authorization: Bearer " + *bearer;
        headers = curl_slist_append(headers, auth.c_str());
    }
    char error[CURL_ERROR_SIZE] = {0};
    Transfer t;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_timeout_ms.load());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Behind an HTTPS proxy, the proxy's answer to CONNECT is not the service's response: the header callback
    // sees only the service's heads.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // The header line held the token; it must not outlive the request.
    std::fill(auth.begin(), auth.end(), '\0');
    curl_easy_cleanup(curl);

    if (rc == CURLE_OK) {
        t.response.status = t.head_status;
        return std::move(t.response);
    }
    if (t.final_head) {
        // The head arrived but the body did not end in time: a response whose body cannot be read.
        t.response.status = t.head_status;
        t.response.body.clear();
        t.response.body_complete = false;
        return std::move(t.response);
    }
    std::string description = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) description.pop_back();
    return shell::err(description);
}

std::string dump(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

void print_line(std::ostream& out, const std::string& line) { out << (line + "\n") << std::flush; }

}  // namespace

namespace testing {
void set_request_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }
}  // namespace testing

shell::Task<Result<HttpResponse>> authed_post(shell::AppHandle& app, std::string path, Json body) {
    std::string text = dump(body);
    // Named rather than a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto send = [&app, path = std::move(path), text = std::move(text)] {
        const std::string url = settings::backend_base(app) + path;
        const std::string token = settings::load(app).device_token;
        return post_json(url, text, token);
    };
    auto result = co_await app.runtime().on_own_thread(std::move(send));
    co_return result;
}

shell::Task<Result<std::string>> llm_chat(shell::AppHandle& app, std::vector<ChatMsg> messages, bool json) {
    auto session = session_for_recap(app);
    if (!session) co_return shell::err(session.error());
    Json wire_messages = Json::array();
    for (auto& m : messages) wire_messages.push_back(Json{{"role", std::move(m.role)}, {"content", std::move(m.content)}});
    Json body{{"json", json}, {"messages", std::move(wire_messages)}, {"model", "deepseek-chat"}, {"sessionId", *session}};
    auto resp = co_await authed_post(app, std::string("/v1/llm/chat"), std::move(body));
    if (!resp) co_return shell::err(resp.error());
    const std::string text = body_text(*resp);
    if (!is_success(resp->status)) co_return shell::err(fmt::format("llm/chat {}: {}", status_text(resp->status), text));
    auto parsed = json_read::read<ContentResp>(text, read_content_resp);
    if (!parsed) co_return shell::err(parsed.error());
    co_return std::move(parsed->content);
}

shell::Task<Result<std::string>> vision(shell::AppHandle& app, std::string image_b64, std::string prompt) {
    auto session = current_session(app);
    if (!session) co_return shell::err(session.error());
    Json body{{"imageB64", std::move(image_b64)}, {"model", "gemini-flash-lite"}, {"prompt", std::move(prompt)},
              {"sessionId", *session}};
    auto resp = co_await authed_post(app, std::string("/v1/vision"), std::move(body));
    if (!resp) co_return shell::err(resp.error());
    const std::string text = body_text(*resp);
    if (!is_success(resp->status)) co_return shell::err(fmt::format("vision {}: {}", status_text(resp->status), text));
    auto parsed = json_read::read<ContentResp>(text, read_content_resp);
    if (!parsed) co_return shell::err(parsed.error());
    co_return std::move(parsed->content);
}

// ---------------------------------------------------------------------------------------------------------------
// Registration and service sessions

shell::Task<Result<void>> backend_register(shell::AppHandle& app, std::string device_id) {
    RegisterReq req;
    req.deviceId = std::move(device_id);
    std::string text = to_json(req).dump(-1, ' ', false, OJson::error_handler_t::replace);
    auto send = [&app, text = std::move(text)]() -> Result<void> {
        const std::string url = fmt::format("{}/v1/register", settings::backend_base(app));
        auto resp = post_json(url, text, std::nullopt);
        if (!resp) return shell::err(resp.error());
        if (!is_success(resp->status))
            return shell::err(fmt::format("register {}: {}", status_text(resp->status), body_text(*resp)));
        if (!resp->body_complete) return shell::err("error reading the response body");
        auto parsed = json_read::read<RegisterResp>(text::utf8_lossy(resp->body), read_register_resp);
        if (!parsed) return shell::err("error decoding response body: " + parsed.error());
        return settings::set_device_token(app, parsed->token);
    };
    auto result = co_await app.runtime().on_own_thread(std::move(send));
    co_return result;
}

shell::Task<Result<SessionStartResp>> backend_session_start(shell::AppHandle& app) {
    SessionState& state = session_state(app);
    std::optional<std::string> stale = state.current.take();
    if (stale) {
        // A session that was started and never ended: close it on the service; its outcome changes nothing.
        Json end_body = Json::object();
        end_body["sessionId"] = std::move(*stale);
        auto ignored = co_await authed_post(app, std::string("/v1/session/end"), std::move(end_body));
        (void)ignored;
    }
    auto resp = co_await authed_post(app, std::string("/v1/session/start"), Json::object());
    if (!resp) {
        print_line(std::cerr, fmt::format("[session] start request failed: {}", resp.error()));
        co_return shell::err(resp.error());
    }
    const std::string text = body_text(*resp);
    if (!is_success(resp->status)) {
        print_line(std::cerr, fmt::format("[session] start rejected ({}): {}", status_text(resp->status), text));
        co_return shell::err(text);
    }
    auto parsed = json_read::read<SessionStartResp>(text, read_session_start_resp);
    if (!parsed) co_return shell::err(parsed.error());
    state.current.replace(parsed->sessionId);
    print_line(std::cout, fmt::format("[session] started: {}", parsed->sessionId));
    if (auto* dg = app.state().try_get<deepgram::DeepgramController>()) dg->set_token(parsed->stt.token);
    co_return std::move(*parsed);
}

shell::Task<Result<void>> backend_session_end(shell::AppHandle& app) {
    if (auto* dg = app.state().try_get<deepgram::DeepgramController>()) dg->clear_token();
    SessionState& state = session_state(app);
    auto id = state.current.take();
    if (!id) co_return Result<void>{};
    state.last.replace(*id);
    Json body = Json::object();
    body["sessionId"] = *id;
    auto resp = co_await authed_post(app, std::string("/v1/session/end"), std::move(body));
    if (!resp) co_return shell::err(resp.error());
    if (!is_success(resp->status)) co_return shell::err(fmt::format("session_end {}", status_text(resp->status)));
    co_return Result<void>{};
}

}  // namespace quorvel::backend
