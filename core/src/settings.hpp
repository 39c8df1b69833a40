// The core's two settings: the service's base URL (in keys.json in the application data directory) and the device
// token (in the platform's secret store, which the caller hands in). Nothing is cached: every call reads the file and
// the store as they are.
#pragma once

#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/secret_store.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::settings {

struct Settings {
    std::string backend_url;   // as the user set it; empty when absent
    std::string device_token;  // empty when absent
};

// The full path of keys.json, or "could not resolve app data dir: {}".
shell::Result<std::filesystem::path> keys_file_path(shell::AppHandle& app);

// The file's record with the stored token laid over it. Never fails: every failure reads as the empty record (plus
// the stored token, if any) with one line on stderr.
Settings load(shell::AppHandle& app, platform::SecretStore& store);

// Writes keys.json from `s`; `s.device_token` is never written (the file always holds the empty string).
shell::Result<void> save(shell::AppHandle& app, const Settings& s);

// The service's base URL: the file's `backend_url` trimmed and without trailing slashes, or the default when blank
// (and when the file cannot be read). Reads no token.
std::string backend_base(shell::AppHandle& app);

// The default service of a build for tests, registered by its setup step: one on this computer, so that a run never
// reaches the built-in service. Without it the default is the built-in one.
struct DefaultService {
    std::string base;
};

// Stores `token`, issued by the service at `origin`, in the secret store (empty removes it), then rewrites the file
// so that no plain-text token is left.
shell::Result<void> set_device_token(shell::AppHandle& app, platform::SecretStore& store, const std::string& token,
                                     const platform::HttpOrigin& origin);

// The device token to send to the service at `origin`: the stored token when that origin issued it, else none. A
// token an older version stored without its origin is bound to the first origin it is read for (and the binding
// stored): the older version sent it wherever the settings pointed, so the service they point at when the new one
// first asks is the one that issued it. Without a stored token, an older file's token is used: it sits in the same
// file as the URL it was issued for, and any save of the settings clears it.
std::optional<std::string> device_token_for(shell::AppHandle& app, platform::SecretStore& store,
                                            const platform::HttpOrigin& origin);

// The reading rules of the file; the error is the JSON reader's message with its line and column.
shell::Result<Settings> read_settings(std::string_view json_text);
// The same rules over a value the JSON layer has parsed already (the command argument); messages carry no position.
shell::Result<Settings> read_settings_value(const shell::Json& value);

// The exact bytes written to keys.json for `backend_url`.
shell::Result<std::string> file_text(const std::string& backend_url);

// Command bodies.
shell::Result<shell::OJson> get_settings(shell::AppHandle& app);
shell::Result<shell::OJson> save_settings(shell::AppHandle& app, const Settings& s);

// The device token's item in the secret store, the one place its names are set: schema "<identifier>.DeviceToken",
// attribute service = the application identifier, attribute account = "device_token".
platform::SecretItemNames device_token_item();

}  // namespace quorvel::settings
