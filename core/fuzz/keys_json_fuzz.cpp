// keys.json as the settings read it. The file is checked to be UTF-8 before it is read, so other bytes are skipped
// here as they are there; a NUL is UTF-8 and reaches the reader. A record that was read, written back as the file's
// text and read again, is unchanged.
#include "check.hpp"

#include "src/settings.hpp"
#include "src/text_util.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvel::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (quorvel::text::first_invalid_utf8(text) != std::string_view::npos) return 0;

    const auto s = read_settings(text);
    if (!s) {
        FUZZ_CHECK(s.error().find(" at line ") != std::string::npos);
        return 0;
    }
    const auto bytes = file_text(s->backend_url);
    if (!bytes) return 0;  // a URL the file cannot hold is refused when saving, with its reason
    const auto again = read_settings(*bytes);
    FUZZ_CHECK(bool(again));
    FUZZ_CHECK(again->backend_url == s->backend_url);
    FUZZ_CHECK(again->device_token.empty());
    return 0;
}
