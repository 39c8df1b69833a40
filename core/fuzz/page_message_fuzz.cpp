// Messages posted to the shell by a page, as any text a document could post: each is read into one of its kinds,
// never a crash, and what it yields can be answered.
#include "check.hpp"

#include "shell/ipc.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const shell::PageMessage m = shell::parse_page_message(text, "k1");
    using Kind = shell::PageMessage::Kind;
    switch (m.kind) {
        case Kind::painted: break;
        case Kind::drop: FUZZ_CHECK(!m.error.empty()); break;
        case Kind::reject: FUZZ_CHECK(!m.error.empty()); break;
        case Kind::invoke: {
            FUZZ_CHECK(m.error.empty());
            // An unreadable payload leaves an empty body behind, so every argument reader meets the message.
            if (m.payload.unreadable) FUZZ_CHECK(!m.payload.is_bytes() && m.payload.json().empty());
            // Every argument reader answers without throwing, whatever the payload holds.
            (void)shell::required_text(m.payload, m.command, "path");
            (void)shell::optional_text(m.payload, m.command, "deviceId");
            (void)shell::required_bool(m.payload, m.command, "visible");
            (void)shell::required_value(m.payload, m.command, "settings");
            if (!m.payload.is_bytes())
                (void)m.payload.json().dump(-1, ' ', false, shell::Json::error_handler_t::replace);
            break;
        }
    }
    // Whatever a message holds, under another key it is dropped: nothing is answered without the page's key.
    if (m.kind != Kind::drop) {
        const shell::PageMessage other = shell::parse_page_message(text, "k2");
        FUZZ_CHECK(other.kind == Kind::drop && other.error == "not from the application's page");
    }
    return 0;
}
