// One HTTP client for the process: a blocking request on a handle of its own, made on a thread that may wait.
#pragma once

#include "../shell/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
    std::string url;
    bool post = false;                         // POST `body`, else GET
    std::string_view body;                     // not copied: it must outlive the call
    std::vector<std::string> headers;          // "Name: value"; "Name:" removes one the client would send
    std::chrono::milliseconds timeout{30000};  // for the whole request, connecting included, to the end of the body
};

// A response as received, whatever its status.
struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names in lower case
    std::string body;                                          // raw bytes
    bool body_complete = true;  // false when the body could not be read to its end (the deadline ran out)
};

// Follows up to ten redirects, speaks only http and https, and verifies TLS peers and host names. Any response is
// handed back; the error is the client's description when none arrived.
shell::Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace platform
