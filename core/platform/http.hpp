// One HTTP client for the process: a blocking request on a handle of its own, made on a thread that may wait.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Scheme, host and port of an http or https URL: whom a credential sent to it reaches.
struct HttpOrigin {
    std::string scheme;        // "http" or "https"
    std::string host;          // in lower case; an IPv6 address in brackets
    unsigned port = 0;         // the scheme's default when the URL names none
    std::string text() const;  // "https://host:443"
    // 127.0.0.0/8, ::1 or "localhost": this computer, where plain http reveals nothing to the network.
    bool loopback() const;
    bool operator==(const HttpOrigin&) const = default;
};

// The origin of `url`; nullopt when it is not an http or https URL with a host.
std::optional<HttpOrigin> http_origin(std::string_view url);

struct HttpRequest {
    std::string url;
    bool post = false;                         // POST `body`, else GET
    std::string_view body;                     // not copied: it must outlive the call
    std::vector<std::string> headers;          // "Name: value"; "Name:" removes one the client would send
    std::chrono::milliseconds timeout{30000};  // for the whole request, connecting included, to the end of the body
    // For a request that carries a credential: a redirect to another origin is refused instead of followed.
    bool same_origin_redirects = false;
    // The most body bytes this request takes, fitted to what it asks for and far above any real reply. A longer
    // body (announced or received) ends the transfer with an error.
    std::size_t max_body = 1024 * 1024;
    // When set, the body of the response handed back goes here as it arrives, instead of into `body`; returning
    // false ends the transfer with an error.
    std::function<bool(std::string_view)> body_sink;
};

// A response as received, whatever its status.
struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names in lower case
    std::string body;                                          // raw bytes
    bool body_complete = true;  // false when the body could not be read to its end (the deadline ran out)
};

// Follows up to ten redirects, speaks only http and https, never follows a redirect from https to http, and
// verifies TLS peers and host names. Any response is handed back; the error is the client's description when none
// arrived, or says that the body was over `max_body` or that the sink refused it.
shell::Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace platform
