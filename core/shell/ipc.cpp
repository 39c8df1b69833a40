/*
 * Reads the messages a page posts and the arguments of the calls they carry, and words the
 * rejection texts. parse_page_message parses the text, repairs lone surrogate escapes once when
 * the first parse fails, checks the key and the message kind, and reads the id early. Once the id
 * is known, any later fault can still be answered as a reject carrying that id. Each argument
 * reader goes through lookup, which turns an unreadable or bytes payload into an error before any
 * key is read, and then checks the type of the value found.
 */
#include "ipc.hpp"

#include <fmt/format.h>

namespace shell {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string invalid_type(const Json& v, std::string_view expected) {
    std::string shown;
    switch (v.type()) {
        case Json::value_t::null: shown = "null"; break;
        case Json::value_t::boolean: shown = fmt::format("boolean `{}`", v.dump()); break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: shown = fmt::format("integer `{}`", v.dump()); break;
        case Json::value_t::number_float: shown = fmt::format("floating point `{}`", v.dump()); break;
        // The replace handler keeps dump from throwing on invalid UTF-8, so a string is shown
        // quoted, as in string "abc"; arrays and objects show only their kind.
        case Json::value_t::string: shown = "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace); break;
        case Json::value_t::array: shown = "sequence"; break;
        case Json::value_t::object: shown = "map"; break;
        default: shown = "value"; break;
    }
    return fmt::format("invalid type: {}, expected {}", shown, expected);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
        command);
}

namespace {

// Finds `key` in the payload object; nullptr when absent. Rejects a bytes payload and one that could not be read.
Result<const Json*> lookup(const Payload& p, std::string_view command, std::string_view key) {
    // The unreadable check comes first, so a call whose arguments failed to parse is rejected with
    // the reader's message for every key it asks for.
    if (p.unreadable) return err(invalid_args(key, command, *p.unreadable));
    if (p.is_bytes())
        return err(invalid_args(
            key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
    const Json& obj = p.json();
    // A body that is not an object, such as an array sent as args, has no keys: required readers
    // then report the key as missing and optional_text as absent.
    if (!obj.is_object()) return static_cast<const Json*>(nullptr);
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

std::string missing_key(std::string_view key, std::string_view command) {
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

// JSON.stringify writes a lone UTF-16 surrogate as a \uXXXX escape, which is not valid JSON. Returns the text with
// each such escape replaced by U+FFFD, or nothing when there was none.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    // The value of the four hex digits at `at`, or -1 when fewer than four characters remain or
    // one is not a hex digit; a code unit is at most 0xFFFF, so -1 cannot be mistaken for one.
    auto hex4 = [&](std::size_t at) -> int {
        if (at + 4 > text.size()) return -1;
        int v = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        return v;
    };
    auto escape_at = [&](std::size_t at) {
        return at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u' ? hex4(at + 2) : -1;
    };
    std::string out;
    bool replaced = false;
    bool in_string = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        const int unit = escape_at(i);
        // Other escapes are two characters long; skipping the escaped one keeps an escaped quote,
        // \", from ending the string.
        if (unit < 0) {
            ++i;  // another escape: skip the escaped character
            continue;
        }
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high) {
            const int next = escape_at(i + 6);
            // i moves by 11 here and by one more through the loop's ++i, which passes both
            // six-character escapes, 12 characters in all.
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;  // a well-formed pair
                continue;
            }
        }
        if (high || low) {
            out.append(text.substr(copied, i - copied));
            out += "\\ufffd";
            copied = i + 6;
            replaced = true;
        }
        i += 5;
    }
    // nullopt tells the caller that there was no lone surrogate to repair, so the parse failure
    // had some other cause.
    if (!replaced) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// The reader's message without the library's exception prefix ("[json.exception.parse_error.101] ").
std::string reader_message(const std::exception& e) {
    std::string_view m = e.what();
    if (m.starts_with('[')) {
        // Only a bracketed prefix followed by "] " is removed; any other message that starts with
        // '[' is returned whole.
        if (const auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    return std::string(m);
}

PageMessage dropped(std::string why) {
    PageMessage m;
    m.kind = PageMessage::Kind::drop;
    m.error = std::move(why);
    return m;
}

bool is_byte(const Json& v) {
    // Only integers from 0 to 255 count: a float such as 1.0, a negative number or a boolean is
    // rejected.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 255;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
    return false;
}

}  // namespace

// An empty `key` drops every message, because the comparison is refused before any text is
// compared.
PageMessage parse_page_message(std::string_view text, std::string_view key) {
    Json msg;
    std::optional<std::string> unreadable;
    try {
        msg = Json::parse(text);
    } catch (const std::exception& e) {
        // A payload the reader refuses still leaves the envelope readable when the fault is a lone surrogate:
        // the call is then answered with the reader's message instead of never.
        auto repaired = replace_lone_surrogates(text);
        // A failure with no lone surrogate to repair, or a repaired text that still fails, leaves
        // no envelope to read, so the message is dropped.
        if (!repaired) return dropped("not JSON: " + reader_message(e));
        try {
            msg = Json::parse(*repaired);
        } catch (const std::exception& again) {
            return dropped("not JSON: " + reader_message(again));
        }
        // The message kept is the first parse's, so the call is answered with what was wrong in
        // the text the page posted, not in the repaired one.
        unreadable = reader_message(e);
    }
    if (!msg.is_object()) return dropped("not an object");
    const auto k = msg.find("k");
    if (k == msg.end() || !k->is_string() || key.empty() || k->get_ref<const std::string&>() != key)
        return dropped("not from the application's page");
    const auto t = msg.find("t");
    if (t == msg.end() || !t->is_string()) return dropped("no message kind");
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "painted") {
        PageMessage m;
        m.kind = PageMessage::Kind::painted;
        return m;
    }
    if (kind != "invoke") return dropped("unknown message kind");
    const auto id = msg.find("id");
    // A negative integer id is accepted. An unsigned id above INT64_MAX, such as 2^63, is refused
    // because get<int64_t> below could not hold it.
    if (id == msg.end() || !(id->is_number_integer() || id->is_number_unsigned()) ||
        (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        return dropped("an invocation without a usable id");

    PageMessage m;
    m.id = id->get<std::int64_t>();
    // The message starts as a reject, so each early return below answers with `error`; it becomes
    // invoke only at the end.
    m.kind = PageMessage::Kind::reject;
    const auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
        m.error = "invalid invocation: the command name is not a string";
        return m;
    }
    m.command = cmd->get<std::string>();
    if (unreadable) {
        // Nothing of the payload is used: every argument the command reads meets the reader's message.
    } else if (const auto bytes = msg.find("bytes"); bytes != msg.end()) {
        // bytes takes precedence over args when both are present, and a single element that is not
        // a byte rejects the whole call.
        if (!bytes->is_array()) {
            m.error = "invalid invocation: `bytes` is not an array of byte values";
            return m;
        }
        std::vector<std::uint8_t> body;
        body.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!is_byte(b)) {
                m.error = "invalid invocation: `bytes` is not an array of byte values";
                return m;
            }
            body.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
        }
        m.payload.body = std::move(body);
    } else if (const auto args = msg.find("args"); args != msg.end()) {
        // Any JSON value is taken as args. With neither bytes nor args, the body stays the default
        // empty object.
        m.payload.body = std::move(*args);
    }
    m.payload.unreadable = std::move(unreadable);
    m.kind = PageMessage::Kind::invoke;
    return m;
}

// Each reader passes on lookup's error, rejects an absent key as missing and then checks the type.
// For {"path": 1} the result is the invalid args text with "invalid type: integer `1`, expected a
// string".
Result<std::string> required_text(const Payload& p, std::string_view command, std::string_view key) {
    auto found = lookup(p, command, key);
    if (!found) return Error{found.error()};
    const Json* v = *found;
    if (!v) return err(missing_key(key, command));
    if (!v->is_string()) return err(invalid_args(key, command, invalid_type(*v, "a string")));
    return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Payload& p, std::string_view command, std::string_view key) {
    auto found = lookup(p, command, key);
    if (!found) return Error{found.error()};
    const Json* v = *found;
    // An explicit null counts as absent, so {"title": null} gives an empty optional rather than a
    // type error.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return err(invalid_args(key, command, invalid_type(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> required_bool(const Payload& p, std::string_view command, std::string_view key) {
    auto found = lookup(p, command, key);
    if (!found) return Error{found.error()};
    const Json* v = *found;
    if (!v) return err(missing_key(key, command));
    if (!v->is_boolean()) return err(invalid_args(key, command, invalid_type(*v, "a boolean")));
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
