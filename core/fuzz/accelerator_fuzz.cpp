// Accelerator texts as the page registers them. What the parser accepts is grabbed by its X keysym name, so every
// accepted key must be a name X knows.
#include "check.hpp"

#include "shell/accelerator.hpp"

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto a = shell::parse_accelerator(text);
    if (!a) {
        FUZZ_CHECK(a.error().rfind("invalid accelerator \"", 0) == 0);
        return 0;
    }
    FUZZ_CHECK((a->modifiers & ~unsigned{shell::kShift | shell::kControl | shell::kAlt | shell::kSuper}) == 0);
    FUZZ_CHECK(XStringToKeysym(a->keysym.c_str()) != NoSymbol);
    return 0;
}
