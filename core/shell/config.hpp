// The application configuration, fixed at build time: identity, the one window, the update feed, the capability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // path of the embedded page, e.g. "index.html"
    double width = 800, height = 600;
    double min_width = 0, min_height = 0;
    double max_width = 0, max_height = 0;  // 0 = unbounded
    bool transparent = false;
    bool decorations = true;
    bool shadow = true;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 text of the minisign public key
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the data and config directories
    std::string description;
    std::string package_name;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
    std::string capability_json;  // the embedded capability file
    // 32x32 RGBA pixels of the default window icon (4096 bytes), or empty.
    std::vector<std::uint8_t> default_icon_rgba;
    // When set, the page is loaded from this development server instead of the embedded assets.
    std::optional<std::string> dev_url;
    // The URI scheme the embedded page is served under (required): the page's origin is "<scheme>://localhost".
    std::string page_scheme;
    // Environment variables the window heeds, named by the application; an empty name is never read.
    struct Environment {
        std::string page_console;        // set: the page's console lines go to standard output
        std::string report_first_paint;  // set: the time from start to the page's first paint goes there too
    } environment;
};

}  // namespace shell
