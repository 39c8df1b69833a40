// The platform's secret store, as narrow as the core needs it: one item holding the device token, with the origin
// of the service that issued it as one of the item's attributes.
#pragma once

#include "base/result.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform {

struct StoredToken {
    std::string token;
    std::string origin;  // "https://host:443"; empty for an item an older version stored without one
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored token; nullopt when no item exists. An error when the store is unreachable or locked.
    virtual shell::Result<std::optional<StoredToken>> get_device_token() = 0;
    // Replaces the stored token (an older version's item included) with `token`, issued by `origin`.
    virtual shell::Result<void> set_device_token(const std::string& token, const std::string& origin) = 0;
    // Removes the item; no item is not an error.
    virtual shell::Result<void> remove_device_token() = 0;
};

// Where the item lives: its schema, the attributes service and account that find it, and the label keyring
// managers show; the attribute "origin" holds the issuer's origin. The application names its own.
struct SecretItemNames {
    std::string schema;
    std::string service;
    std::string account;
    std::string label;  // shown by keyring managers
};

// The Secret Service backend (libsecret over the D-Bus session bus). Never prompts: a locked store is an error.
std::shared_ptr<SecretStore> secret_service_store(SecretItemNames names);

}  // namespace platform
