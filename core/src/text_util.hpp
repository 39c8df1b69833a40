// Small text helpers shared by the service client, the speech link and the assistant features. Inputs are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::text {

// Drops Unicode White_Space characters at both ends.
std::string_view trim(std::string_view s);

// Full Unicode lower-casing (a character may become several), independent of the locale.
std::string lower(std::string_view s);

// Bytes of a reply as UTF-8 text; every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Offset of the first byte that does not start a well-formed UTF-8 sequence; npos when all of `bytes` is UTF-8.
std::size_t first_invalid_utf8(std::string_view bytes);

// Length in bytes of the well-formed UTF-8 character that begins at `i`, or 0 when the bytes there are not one.
std::size_t utf8_length_at(std::string_view s, std::size_t i);

// The first `count` characters (Unicode scalar values), or the whole text when it is shorter.
std::string_view utf8_prefix(std::string_view s, std::size_t count);

// The text inside double quotes with quotes, backslashes and control characters escaped, for diagnostic lines.
std::string quoted(std::string_view s);

}  // namespace quorvel::text
