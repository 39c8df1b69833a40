#include "http.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

constexpr long kMaxRedirects = 10;

// What the header callback sees of the responses of one transfer (redirects included).
struct CurlTransfer {
    HttpResponse response;
    long head_status = 0;
    bool head_has_location = false;
    bool final_head = false;  // the head of the response that is handed back has arrived
    std::size_t max_body = 0;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::size_t received = 0;  // body bytes of the final response
    bool over_limit = false;
    bool sink_refused = false;
};

size_t curl_on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        t->response.body.clear();
        t->received = 0;
        t->head_has_location = false;
        t->final_head = false;
        const size_t sp = line.find(' ');
        t->head_status =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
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

// Returning less than was given ends the transfer (CURLE_WRITE_ERROR).
size_t curl_on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    const size_t n = size * count;
    // The bodies of redirects and of informational heads are not the reply.
    if (!t->final_head) return n;
    if (n > t->max_body - t->received) {
        t->over_limit = true;
        return 0;
    }
    t->received += n;
    if (t->sink) {
        if (!(*t->sink)(std::string_view(data, n))) {
            t->sink_refused = true;
            return 0;
        }
    } else {
        t->response.body.append(data, n);
    }
    return n;
}

// curl_global_init is not thread-safe; requests start on several threads.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

}  // namespace

std::optional<HttpOrigin> http_origin(std::string_view url) {
    HttpOrigin o;
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    o.scheme = lowered(url.substr(0, sep));
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
        if (host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::nullopt;
    } else {
        if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        // Only plain host names and addresses: user names, escapes and other bytes could make the client reach
        // another host than the one compared here.
        if (!std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
    }
    if (host.empty() || host == "[]") return std::nullopt;
    o.host = lowered(host);
    if (port.empty()) {
        o.port = o.scheme == "https" ? 443 : 80;
    } else {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        o.port = unsigned(std::stoul(std::string(port)));
        if (o.port == 0 || o.port > 65535) return std::nullopt;
    }
    return o;
}

std::string HttpOrigin::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

bool HttpOrigin::loopback() const {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal numbers.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host)
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    return dots == 3 && host.back() != '.' && host.find("..") == std::string::npos;
}

shell::Result<HttpResponse> http_request(const HttpRequest& request) {
    init_curl_once();
    CURL* curl = curl_easy_init();
    if (!curl) return shell::err("failed to create the HTTP client");
    struct curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    char error[CURL_ERROR_SIZE] = {0};
    auto fresh_transfer = [&request] {
        CurlTransfer t;
        t.max_body = request.max_body;
        t.sink = request.body_sink ? &request.body_sink : nullptr;
        return t;
    };
    CurlTransfer t = fresh_transfer();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A body announced as longer than the limit is refused before it is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    // A redirect never leaves https for plain http. One that must keep to the origin is followed here, each hop
    // checked; the others by the client.
    const auto origin = http_origin(request.url);
    const bool secure = origin && origin->scheme == "https";
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.same_origin_redirects ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Behind an HTTPS proxy, the proxy's answer to CONNECT is not the server's response: the header callback
    // sees only the server's heads.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curl_on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(curl);
    std::string refused;
    for (long hops = 0; request.same_origin_redirects && rc == CURLE_OK && t.head_status >= 300 &&
                        t.head_status < 400 && t.head_has_location;
         ++hops) {
        char* next = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
        if (!next) break;
        const std::string location = next;
        const auto to = http_origin(location);
        if (hops == kMaxRedirects) {
            refused = fmt::format("Maximum ({}) redirects followed", kMaxRedirects);
        } else if (!to || !origin || *to != *origin) {
            refused = fmt::format("refused a redirect from {} to {}: it leaves the origin",
                                  origin ? origin->text() : "", to ? to->text() : location);
        }
        if (!refused.empty()) break;
        // As the client does itself: 301, 302 and 303 turn a POST into a GET; 307 and 308 keep it.
        if (request.post && t.head_status >= 301 && t.head_status <= 303) curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, location.c_str());
        t = fresh_transfer();
        rc = curl_easy_perform(curl);
    }
    // A header line may hold a credential: the copies must not outlive the request.
    for (curl_slist* h = headers; h; h = h->next) std::fill_n(h->data, std::strlen(h->data), '\0');
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (!refused.empty()) return shell::err(refused);
    if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
        return shell::err(
            fmt::format("the reply's body is longer than the {} bytes this request takes", request.max_body));
    if (t.sink_refused) return shell::err("the reply's body could not be stored");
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

}  // namespace platform
