#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

// What the header callback sees of the responses of one transfer (redirects included).
struct CurlTransfer {
    HttpResponse response;
    long head_status = 0;
    bool head_has_location = false;
    bool final_head = false;  // the head of the response that is handed back has arrived
};

size_t curl_on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        t->response.body.clear();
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

size_t curl_on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    t->response.body.append(data, size * count);
    return size * count;
}

// curl_global_init is not thread-safe; requests start on several threads.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

shell::Result<HttpResponse> http_request(const HttpRequest& request) {
    init_curl_once();
    CURL* curl = curl_easy_init();
    if (!curl) return shell::err("failed to create the HTTP client");
    struct curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    char error[CURL_ERROR_SIZE] = {0};
    CurlTransfer t;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
    const CURLcode rc = curl_easy_perform(curl);
    // A header line may hold a credential: the copies must not outlive the request.
    for (curl_slist* h = headers; h; h = h->next) std::fill_n(h->data, std::strlen(h->data), '\0');
    curl_slist_free_all(headers);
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

}  // namespace platform
