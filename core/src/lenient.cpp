/*
 * Cuts a model's reply down to the text to parse: trims it, strips Markdown fence marks in the
 * chosen mode, and finds the brace span used as a fallback.
 */
#include "lenient.hpp"

#include "text_util.hpp"

namespace quorvel::lenient {

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kFenceJson = "```json";

std::string_view strip_trailing_fences(std::string_view s) {
    while (s.ends_with(kFence)) s.remove_suffix(kFence.size());
    return text::trim(s);
}

}  // namespace

std::string candidate(std::string_view reply, FenceStrip fence) {
    std::string_view s = text::trim(reply);
    if (fence == FenceStrip::Paired) {
        // "```json" is tested before "```", or the shorter mark would leave "json" in front of the
        // object.
        if (s.starts_with(kFenceJson)) s = strip_trailing_fences(s.substr(kFenceJson.size()));
        else if (s.starts_with(kFence)) s = strip_trailing_fences(s.substr(kFence.size()));
    } else {
        // Leading marks go whether or not trailing ones exist.
        if (s.starts_with(kFenceJson)) s.remove_prefix(kFenceJson.size());
        if (s.starts_with(kFence)) s.remove_prefix(kFence.size());
        s = strip_trailing_fences(s);
    }
    return std::string(s);
}

std::string_view brace_span(std::string_view text) {
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    // Without a brace pair the default view has null data, which lenient::read tests.
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return {};
    return text.substr(first, last - first + 1);
}

}  // namespace quorvel::lenient
