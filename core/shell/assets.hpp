// The built interface, compressed with Brotli into a table compiled into the executable.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-abc123.js", ...
    std::span<const std::uint8_t> brotli;
};

struct Asset {
    std::vector<std::uint8_t> bytes;
    std::string mime;
};

// The table generated at build time from dist/.
std::span<const EmbeddedAsset> embedded_assets();

std::string mime_for_path(std::string_view path);

// Looks `path` up ("/" means "/index.html") and decompresses it; nullopt when the table has no such path.
std::optional<Asset> load_asset(std::span<const EmbeddedAsset> table, std::string_view path);

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in);

}  // namespace shell
