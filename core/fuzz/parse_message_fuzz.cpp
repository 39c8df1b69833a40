// One message of the speech service, as any bytes the socket could deliver.
#include "check.hpp"

#include "src/deepgram.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvel::deepgram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::uint64_t sent = current_millis();
    const auto ev = parse_message(text, sent);
    if (!ev) return 0;

    FUZZ_CHECK(ev->kind == "final" || ev->kind == "interim");
    // Every event the parser accepts must reach the page: its payload serialises.
    (void)to_json(*ev).dump();

    // A final recorded now is a repeat of itself at the same moment; an interim never counts.
    RecentFinals recent;
    const std::uint64_t now = sent + 1;
    const bool first = is_duplicate_final(recent, *ev, now);
    FUZZ_CHECK(!first);
    FUZZ_CHECK(is_duplicate_final(recent, *ev, now) == (ev->kind == "final"));
    return 0;
}
