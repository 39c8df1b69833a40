#include "settings.hpp"

#include "json_read.hpp"
#include "text_util.hpp"

#include "app_names.hpp"

#include "platform/file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

namespace quorvel::settings {

using shell::AppHandle;
using shell::Result;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Files

// The file as text; its bytes must be UTF-8. A NUL is valid UTF-8: the JSON reader words what it breaks.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
    auto data = platform::read_file(path);
    if (!data) return data;
    const std::size_t bad = text::first_invalid_utf8(*data);
    if (bad != std::string::npos) return shell::err(fmt::format("stream did not contain valid UTF-8 (byte {})", bad));
    return data;
}

// Replaces `path` whole (see platform::replace_file); the file is the user's alone, as it may hold the token.
Result<void> write_replacing(const std::filesystem::path& path, const std::string& bytes) {
    if (auto r = platform::replace_file(path, bytes, {.new_mode = 0600, .keep_existing_mode = false}); !r)
        return shell::err(r.reason());
    return {};
}

// Steps 1 to 5 of `load`: the file's own record, without the secret store.
Settings read_file_record(AppHandle& app) {
    auto path = keys_file_path(app);
    if (!path) {
        std::cerr << "[settings] could not resolve path: " << path.error() << std::endl;
        return {};
    }
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec) || ec) return {};
    auto text = read_whole_file(*path);
    if (!text) {
        std::cerr << "[settings] read failed " << path->string() << ": " << text.error() << std::endl;
        return {};
    }
    auto s = read_settings(*text);
    if (!s) {
        std::cerr << "[settings] malformed " << path->string() << ": " << s.error() << std::endl;
        return {};
    }
    std::cerr << "[settings] loaded " << path->string() << std::endl;
    return std::move(s).value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

namespace {

Result<Settings> read_settings_with(std::string_view json_text, json_read::Options options) {
    return json_read::read<Settings>(
        json_text,
        [](const json_read::Node& n, Settings& out) {
            return json_read::record(n, "Settings",
                                     {{"backend_url", false, json_read::text(out.backend_url)},
                                      {"device_token", false, json_read::text(out.device_token)}});
        },
        options);
}

}  // namespace

Result<Settings> read_settings(std::string_view json_text) { return read_settings_with(json_text, {}); }

Result<Settings> read_settings_value(const shell::Json& value) {
    // The page's value has no text of its own to point into.
    return read_settings_with(value.dump(-1, ' ', false, shell::Json::error_handler_t::replace), {.positions = false});
}

Result<std::string> file_text(const std::string& backend_url) {
    try {
        shell::OJson doc;
        doc["backend_url"] = backend_url;
        doc["device_token"] = "";
        return doc.dump(2);
    } catch (const shell::OJson::exception& e) {
        std::string what = e.what();
        // nlohmann prefixes its messages with "[json.exception.type_error.316] "; the reason is what is left.
        if (const auto cut = what.find("] "); what.rfind("[json.exception.", 0) == 0 && cut != std::string::npos)
            what.erase(0, cut + 2);
        return shell::err(fmt::format("serialize: {}", what));
    }
}

Result<std::filesystem::path> keys_file_path(AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return shell::err(fmt::format("could not resolve app data dir: {}", dir.error()));
    return *dir / "keys.json";
}

platform::SecretItemNames device_token_item() {
    // One literal: g++ 12 warns falsely (-Warray-bounds) on a std::string built with operator+ here.
    return {QUORVEL_APP_IDENTIFIER ".DeviceToken", QUORVEL_APP_IDENTIFIER, "device_token", "Quorvel AI device token"};
}

Settings load(AppHandle& app, platform::SecretStore& store) {
    Settings s = read_file_record(app);
    // A store that cannot be read counts as holding nothing: the file's token (an older file's) then stays in use.
    if (auto stored = store.get_device_token(); stored && *stored) s.device_token = std::move((*stored)->token);
    return s;
}

Result<void> save(AppHandle& app, const Settings& s) {
    auto path = keys_file_path(app);
    if (!path) return shell::err(path.error());
    const auto dir = path->parent_path();
    // The folder holds the user's credentials and meetings: theirs alone, tightened if an older install left it open.
    if (auto made = platform::ensure_private_dir(dir); !made)
        return shell::err(fmt::format("mkdir {}: {}", dir.string(), made.error()));
    auto bytes = file_text(s.backend_url);
    if (!bytes) return shell::err(bytes.error());
    if (auto w = write_replacing(*path, *bytes); !w)
        return shell::err(fmt::format("write {}: {}", path->string(), w.error()));
    std::cerr << "[settings] wrote " << path->string() << std::endl;
    return {};
}

std::string backend_base(AppHandle& app) {
    std::string url(text::trim(read_file_record(app).backend_url));
    if (url.empty()) {
        if (const auto* test_default = app.state().try_get<DefaultService>()) return test_default->base;
        return QUORVEL_BACKEND_URL;
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Result<void> set_device_token(AppHandle& app, platform::SecretStore& store, const std::string& token,
                              const platform::HttpOrigin& origin) {
    if (auto r = token.empty() ? store.remove_device_token() : store.set_device_token(token, origin.text()); !r)
        return r;
    return save(app, read_file_record(app));
}

std::optional<std::string> device_token_for(AppHandle& app, platform::SecretStore& store,
                                            const platform::HttpOrigin& origin) {
    auto stored = store.get_device_token();
    if (!stored || !*stored) {
        std::string legacy = read_file_record(app).device_token;
        if (legacy.empty()) return std::nullopt;
        return legacy;
    }
    platform::StoredToken& t = **stored;
    if (t.origin.empty()) {
        // Bound now; should the store refuse the write, the token is still this origin's for this request.
        if (auto bound = store.set_device_token(t.token, origin.text()); !bound)
            std::cerr << "[settings] could not record the device token's service: " << bound.error() << std::endl;
        return std::move(t.token);
    }
    if (t.origin != origin.text()) return std::nullopt;
    return std::move(t.token);
}

Result<shell::OJson> get_settings(AppHandle& app) {
    const Settings s = read_file_record(app);
    shell::OJson reply;
    reply["backend_url"] = s.backend_url;
    reply["device_token"] = "";  // the token never leaves the core
    return reply;
}

Result<shell::OJson> save_settings(AppHandle& app, const Settings& s) {
    if (auto r = save(app, s); !r) return shell::err(r.error());
    return shell::OJson(nullptr);
}

}  // namespace quorvel::settings
