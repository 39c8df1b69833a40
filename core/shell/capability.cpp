/*
 * Parses a capability from JSON and answers whether a window may call an operation of a family.
 * "windows" and "permissions" must be present while "scopes" is optional; any missing key or
 * wrongly typed value becomes a single "invalid capability" error. It also splits
 * "plugin:family|operation" commands and formats the ACL refusal text.
 */
#include "capability.hpp"

#include "json.hpp"

#include <fmt/format.h>

namespace shell {

// Exact set lookups only: the window must be listed and the operation named under the family; an
// unknown family answers false.
bool Capability::allows(const std::string& window_label, const std::string& family,
                        const std::string& operation) const {
    if (!applies_to(window_label)) return false;
    auto it = permissions.find(family);
    return it != permissions.end() && it->second.count(operation) > 0;
}

Result<Capability> parse_capability(const std::string& json_text) {
    try {
        const Json j = Json::parse(json_text);
        Capability c;
        // at() throws on a missing key and get<std::string>() on a non-string value; the catch
        // below turns either into the error result.
        for (const auto& w : j.at("windows")) c.windows.insert(w.get<std::string>());
        for (const auto& [family, ops] : j.at("permissions").items())
            for (const auto& op : ops) c.permissions[family].insert(op.get<std::string>());
        if (j.contains("scopes")) {
            for (const auto& [family, scope] : j.at("scopes").items()) {
                Scope s;
                // A scope without "allow" or "deny" gets an empty list for it.
                for (const auto& p : scope.value("allow", Json::array())) s.allow.push_back(p.get<std::string>());
                for (const auto& p : scope.value("deny", Json::array())) s.deny.push_back(p.get<std::string>());
                c.scopes[family] = std::move(s);
            }
        }
        return c;
    } catch (const std::exception& e) {
        return err(fmt::format("invalid capability: {}", e.what()));
    }
}

bool split_plugin_command(const std::string& command, std::string& family, std::string& operation) {
    static constexpr std::string_view kPrefix = "plugin:";
    // rfind at position 0 is a starts-with test. The first bar after the prefix splits the
    // command: "plugin:window|show" gives "window" and "show", "plugin:a|b|c" gives "a" and "b|c",
    // and "plugin:|x" fails on the empty family.
    if (command.rfind(kPrefix, 0) != 0) return false;
    const auto bar = command.find('|', kPrefix.size());
    if (bar == std::string::npos) return false;
    family = command.substr(kPrefix.size(), bar - kPrefix.size());
    operation = command.substr(bar + 1);
    return !family.empty() && !operation.empty();
}

std::string not_allowed_by_acl(const std::string& command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace shell
