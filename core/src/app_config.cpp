/*
 * Builds the application configuration from fixed values and build-time settings. It declares one
 * frameless, transparent, shadowless main window, 640×760 by default and resizable between 420×600
 * and 900×900. The update endpoints, the update key, the capabilities and the icon bytes come from
 * the build. A development URL is set only when the build defines one.
 */
#include "app_config.hpp"

#include "app_names.hpp"
#include "quorvel_build.hpp"

namespace quorvel {

shell::AppConfig app_config() {
    shell::AppConfig c;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = QUORVEL_APP_IDENTIFIER;
    c.description = "A private meeting assistant: live transcript, suggestions and a recap of your calls.";
    c.package_name = kPackageName;

    shell::WindowConfig w;
    w.label = kMainWindow;
    w.title = kProductName;
    w.page = "index.html";
    w.width = 640;
    w.height = 760;
    w.min_width = 420;
    w.min_height = 600;
    w.max_width = 900;
    w.max_height = 900;
    w.transparent = true;
    w.decorations = false;
    w.shadow = false;
    c.windows.push_back(w);

    c.updater.endpoints = {QUORVEL_UPDATE_ENDPOINT};
    c.updater.pubkey = QUORVEL_UPDATE_PUBKEY;
    c.capability_json = build::kCapabilityJson;
    // `sizeof` takes the whole array, so every byte of the built-in icon is copied.
    c.default_icon_rgba.assign(build::kDefaultIcon, build::kDefaultIcon + sizeof(build::kDefaultIcon));
#ifdef QUORVEL_DEV_URL
    c.dev_url = QUORVEL_DEV_URL;
#endif
    c.page_scheme = "quorvel";
    c.environment.page_console = "QUORVEL_PAGE_CONSOLE";
    c.environment.report_first_paint = "QUORVEL_REPORT_FIRST_PAINT";
    return c;
}

}  // namespace quorvel
