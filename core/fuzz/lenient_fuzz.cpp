// The model's replies read leniently: nudges, recap and screen analysis get the same bytes. A record that was read
// is written as its reply payload, and that payload reads back to the same record.
#include "check.hpp"

#include "src/nudges.hpp"
#include "src/recap.hpp"
#include "src/screen_analyze.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <class Parse>
void round_trip(std::string_view reply, Parse parse) {
    const auto first = parse(reply);
    if (!first) {
        FUZZ_CHECK(!first.error().empty());
        return;
    }
    const auto written = to_json(*first);
    const auto again = parse(written.dump());
    FUZZ_CHECK(bool(again));
    FUZZ_CHECK(to_json(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    round_trip(reply, [](std::string_view r) { return quorvel::nudges::parse_nudges(r); });
    round_trip(reply, [](std::string_view r) { return quorvel::recap::parse_recap(r); });
    round_trip(reply, [](std::string_view r) { return quorvel::screen_analyze::parse_analysis(r); });
    return 0;
}
