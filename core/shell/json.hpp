#pragma once

#include <nlohmann/json.hpp>

namespace shell {
// Parsed input and bodies sent to services: keys sorted by byte order.
using Json = nlohmann::json;
// Records written from their declaration (replies, event payloads): keys keep declared order.
using OJson = nlohmann::ordered_json;
}  // namespace shell
