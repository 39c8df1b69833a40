// The URI scheme the web views load the embedded interface from: each request answered with the decompressed
// asset of its path and that asset's MIME type.
#pragma once

#include "assets.hpp"

#include <webkit2/webkit2.h>

#include <span>
#include <string>

namespace shell {

// Serves `assets` under `scheme` to the views of `context`. The scheme is secure and CORS-enabled, so module
// scripts load and local storage persists. `assets` must outlive the context.
void serve_page_scheme(WebKitWebContext* context, const std::string& scheme, std::span<const EmbeddedAsset> assets);

// The URI an embedded page is loaded from, e.g. "app://localhost/index.html" for the scheme "app".
std::string embedded_page_uri(const std::string& scheme, const std::string& page);

}  // namespace shell
