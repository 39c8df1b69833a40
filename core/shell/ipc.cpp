#include "ipc.hpp"

#include <fmt/format.h>

namespace shell {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
        command);
}

namespace {

const char* json_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string type_mismatch(const Json& v, std::string_view expected) {
    std::string shown = v.is_string() ? "string " + v.dump() : std::string(json_type_name(v));
    if (v.is_number() || v.is_boolean()) shown += " `" + v.dump() + "`";
    return fmt::format("invalid type: {}, expected {}", shown, expected);
}

// Finds `key` in the payload object; nullptr when absent. Rejects a bytes payload.
Result<const Json*> lookup(const Payload& p, std::string_view command, std::string_view key) {
    if (p.is_bytes())
        return err(invalid_args(key, command,
                                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                            command, key)));
    const Json& obj = p.json();
    if (!obj.is_object()) return static_cast<const Json*>(nullptr);
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

std::string missing_key(std::string_view key, std::string_view command) {
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

}  // namespace

Result<std::string> required_text(const Payload& p, std::string_view command, std::string_view key) {
    auto found = lookup(p, command, key);
    if (!found) return Error{found.error()};
    const Json* v = *found;
    if (!v) return err(missing_key(key, command));
    if (!v->is_string()) return err(invalid_args(key, command, type_mismatch(*v, "a string")));
    return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Payload& p, std::string_view command, std::string_view key) {
    auto found = lookup(p, command, key);
    if (!found) return Error{found.error()};
    const Json* v = *found;
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return err(invalid_args(key, command, type_mismatch(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> required_bool(const Payload& p, std::string_view command, std::string_view key) {
    auto found = lookup(p, command, key);
    if (!found) return Error{found.error()};
    const Json* v = *found;
    if (!v) return err(missing_key(key, command));
    if (!v->is_boolean()) return err(invalid_args(key, command, type_mismatch(*v, "a boolean")));
    return v->get<bool>();
}

Result<Json> required_value(const Payload& p, std::string_view command, std::string_view key) {
    auto found = lookup(p, command, key);
    if (!found) return Error{found.error()};
    const Json* v = *found;
    if (!v) return err(missing_key(key, command));
    return *v;
}

}  // namespace shell
