// The capability: which shell operations the page of a window may call, and the scopes of file access and URL
// opening. The application's own commands are not governed by it.
#pragma once

#include "base/result.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace shell {

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct Capability {
    std::set<std::string> windows;
    std::map<std::string, std::set<std::string>> permissions;  // family -> operations
    std::map<std::string, Scope> scopes;                       // family -> patterns

    bool applies_to(const std::string& window_label) const { return windows.count(window_label) > 0; }
    bool allows(const std::string& window_label, const std::string& family, const std::string& operation) const;
};

Result<Capability> parse_capability(const std::string& json_text);

// "plugin:<family>|<operation>" -> {family, operation}; false for anything else.
bool split_plugin_command(const std::string& command, std::string& family, std::string& operation);

std::string not_allowed_by_acl(const std::string& command);

}  // namespace shell
