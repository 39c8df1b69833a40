// The updater's pure parts: version order and the release manifest.
#pragma once

#include "base/result.hpp"
#include "json.hpp"

#include <optional>
#include <string>

namespace shell {

// Semantic-version order (a leading "v" allowed, build metadata ignored): <0, 0, >0; nullopt when either is not a
// version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

struct ReleaseManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // of this platform's package
    std::string signature;  // minisign signature of the package
};

// {version, notes, pub_date, platforms: {"<platform>": {url, signature}}}
Result<ReleaseManifest> parse_manifest(const std::string& body, const std::string& platform);

}  // namespace shell
