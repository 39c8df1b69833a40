// A body of the service as received: decoded the way the client decodes it, then read as each of its reply records.
// The session start reply is also handed to the page, and that payload reads back to the same record.
#include "check.hpp"

#include "src/backend.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quorvel;
using namespace quorvel::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HttpResponse resp;
    resp.status = 200;
    resp.body.assign(reinterpret_cast<const char*>(data), size);
    const std::string text = body_text(resp);

    (void)json_read::read<ContentResp>(text, read_content_resp);
    (void)json_read::read<RegisterResp>(text, read_register_resp);

    const auto start = json_read::read<SessionStartResp>(text, read_session_start_resp);
    if (!start) {
        FUZZ_CHECK(!start.error().empty());
        return 0;
    }
    const auto payload = to_json(*start);
    const auto again = json_read::read<SessionStartResp>(payload.dump(), read_session_start_resp);
    FUZZ_CHECK(bool(again));
    FUZZ_CHECK(again->sessionId == start->sessionId);
    FUZZ_CHECK(again->stt.provider == start->stt.provider);
    FUZZ_CHECK(again->stt.token == start->stt.token);
    FUZZ_CHECK(again->stt.expiresIn == start->stt.expiresIn);
    return 0;
}
