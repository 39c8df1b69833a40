// Lenient reading of a language model's reply: the model is asked for a bare JSON object but may still wrap it in
// a Markdown code fence or put prose around it.
#pragma once

#include "json_read.hpp"

#include "base/result.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quorvel::lenient {

enum class FenceStrip {
    Paired,  // a leading fence mark is required before trailing ones are removed
    Always,  // trailing fence marks go in every case
};

// The reply trimmed and with its code fence stripped: the text that is read and that messages quote.
std::string candidate(std::string_view reply, FenceStrip fence);

// The text from the first "{" through the last "}" of `text`; a view without data when there is none.
std::string_view brace_span(std::string_view text);

// Reads `reply` into a T: directly, else through its brace span. `no_span` and `span_failed` are templates with one
// "{}" for the candidate text and for the span.
template <class T, class ReadInto>
shell::Result<T> read(std::string_view reply, FenceStrip fence, std::string_view no_span, std::string_view span_failed,
                      ReadInto read_into) {
    const std::string text = candidate(reply, fence);
    if (auto direct = json_read::read<T>(text, read_into)) return direct;
    const std::string_view span = brace_span(text);
    if (span.data() == nullptr) return shell::err(fmt::format(fmt::runtime(no_span), text));
    if (auto from_span = json_read::read<T>(span, read_into)) return from_span;
    return shell::err(fmt::format(fmt::runtime(span_failed), span));
}

}  // namespace quorvel::lenient
