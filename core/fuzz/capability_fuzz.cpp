// Capability documents: any text is either read or refused with the reader's message, never a crash.
#include "check.hpp"

#include "shell/capability.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto c = shell::parse_capability(std::string(reinterpret_cast<const char*>(data), size));
    if (!c) {
        FUZZ_CHECK(c.error().rfind("invalid capability: ", 0) == 0);
        return 0;
    }
    for (const auto& w : c->windows) FUZZ_CHECK(c->applies_to(w));
    for (const auto& [family, ops] : c->permissions)
        for (const auto& op : ops)
            if (!c->windows.empty()) FUZZ_CHECK(c->allows(*c->windows.begin(), family, op));
    return 0;
}
