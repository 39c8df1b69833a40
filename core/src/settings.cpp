#include "settings.hpp"

#include "text_util.hpp"

#include "../platform/file.hpp"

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
// The reading rules. nlohmann's parser keeps the last of two equal keys and reports no position for a wrong type,
// so the file is read by this small strict reader instead.

struct Fail {};

// A value the rules do not want, described for "invalid type: {}, expected {}".
std::string describe_string(const std::string& s) {
    return "string " + shell::OJson(s).dump(-1, ' ', false, shell::OJson::error_handler_t::replace);
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Settings read_document() {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value");
        Settings out;
        const char c = peek();
        if (c == '{') {
            read_object(out);
        } else if (c == '[') {
            read_array(out);
        } else {
            fail(fmt::format("invalid type: {}, expected struct Settings", read_any(0)));
        }
        skip_ws();
        if (!at_end()) {
            bump();
            fail("trailing characters");
        }
        return out;
    }

    ReadError error;

private:
    static constexpr int kMaxDepth = 128;  // a file of nested brackets must not exhaust the stack

    [[noreturn]] void fail(std::string message) {
        error = ReadError{std::move(message), line_, column_};
        throw Fail{};
    }
    // For errors about the next character: counts it as read so the position points at it.
    [[noreturn]] void fail_at_next(std::string message) {
        if (!at_end()) bump();
        fail(std::move(message));
    }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    char bump() {
        const char c = s_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_;  // columns count characters, not the continuation bytes of UTF-8
        }
        return c;
    }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
    }
    void expect(char c, const char* message, const char* eof_message) {
        if (at_end()) fail(eof_message);
        if (peek() != c) fail_at_next(message);
        bump();
    }

    // The object form: both keys optional, other keys ignored, no key of ours twice.
    void read_object(Settings& out) {
        bump();  // {
        bool seen_url = false, seen_token = false;
        skip_ws();
        if (!at_end() && peek() == '}') {
            bump();
            return;
        }
        for (;;) {
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != '"') fail_at_next("key must be a string");
            const std::string key = read_string();
            const bool ours = key == "backend_url" || key == "device_token";
            bool& seen = key == "backend_url" ? seen_url : seen_token;
            if (ours && seen) fail(fmt::format("duplicate field `{}`", key));
            skip_ws();
            expect(':', "expected `:`", "EOF while parsing an object");
            skip_ws();
            if (ours) {
                seen = true;
                (key == "backend_url" ? out.backend_url : out.device_token) = read_text_field();
            } else {
                read_any(1);
            }
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            const char c = bump();
            if (c == '}') return;
            if (c != ',') fail("expected `,` or `}`");
            skip_ws();
            if (!at_end() && peek() == '}') fail_at_next("trailing comma");
        }
    }

    // The array form: at most two strings, in field order.
    void read_array(Settings& out) {
        bump();  // [
        skip_ws();
        if (!at_end() && peek() == ']') {
            bump();
            return;
        }
        for (int index = 0;; ++index) {
            skip_ws();
            if (index == 2) fail_at_next("invalid length, expected struct Settings with at most 2 elements");
            (index == 0 ? out.backend_url : out.device_token) = read_text_field();
            skip_ws();
            if (at_end()) fail("EOF while parsing a list");
            const char c = bump();
            if (c == ']') return;
            if (c != ',') fail("expected `,` or `]`");
            skip_ws();
            if (!at_end() && peek() == ']') fail_at_next("trailing comma");
        }
    }

    std::string read_text_field() {
        if (at_end()) fail("EOF while parsing a value");
        if (peek() == '"') return read_string();
        const std::string what = read_any(1);
        fail(fmt::format("invalid type: {}, expected a string", what));
    }

    // Reads any JSON value and returns its description; used for ignored values and for the ones the rules refuse.
    std::string read_any(int depth) {
        if (depth > kMaxDepth) fail_at_next("recursion limit exceeded");
        if (at_end()) fail("EOF while parsing a value");
        const char c = peek();
        if (c == '"') return describe_string(read_string());
        if (c == '{') {
            read_any_container(depth, '}', "EOF while parsing an object", true);
            return "map";
        }
        if (c == '[') {
            read_any_container(depth, ']', "EOF while parsing a list", false);
            return "sequence";
        }
        if (c == 't') return read_literal("true", "boolean `true`");
        if (c == 'f') return read_literal("false", "boolean `false`");
        if (c == 'n') return read_literal("null", "null");
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        fail_at_next("expected value");
    }

    void read_any_container(int depth, char close, const char* eof_message, bool keyed) {
        bump();
        skip_ws();
        if (!at_end() && peek() == close) {
            bump();
            return;
        }
        for (;;) {
            skip_ws();
            if (keyed) {
                if (at_end()) fail(eof_message);
                if (peek() != '"') fail_at_next("key must be a string");
                read_string();
                skip_ws();
                expect(':', "expected `:`", eof_message);
                skip_ws();
            }
            read_any(depth + 1);
            skip_ws();
            if (at_end()) fail(eof_message);
            const char c = bump();
            if (c == close) return;
            if (c != ',') fail(keyed ? "expected `,` or `}`" : "expected `,` or `]`");
            skip_ws();
            if (!at_end() && peek() == close) fail_at_next("trailing comma");
        }
    }

    std::string read_literal(std::string_view word, const char* description) {
        for (char w : word) {
            if (at_end()) fail("EOF while parsing a value");
            if (peek() != w) fail_at_next("expected ident");
            bump();
        }
        return description;
    }

    std::string read_number() {
        const size_t start = pos_;
        bool is_float = false;
        auto digits = [&] {
            if (at_end() || peek() < '0' || peek() > '9') fail_at_next("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') bump();
        };
        if (peek() == '-') bump();
        if (!at_end() && peek() == '0') {
            bump();
        } else {
            digits();
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            bump();
            digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            bump();
            if (!at_end() && (peek() == '+' || peek() == '-')) bump();
            digits();
        }
        return fmt::format("{} `{}`", is_float ? "floating point" : "integer", s_.substr(start, pos_ - start));
    }

    unsigned read_hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = bump();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else fail("invalid escape");
        }
        return v;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The input is valid UTF-8 already (the file is checked when read, the argument comes from the JSON layer).
    std::string read_string() {
        bump();  // "
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = bump();
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) fail("EOF while parsing a string");
            switch (bump()) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = read_hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
                        bump();
                        bump();
                        const unsigned low = read_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
    int column_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Files

// The file as text; its bytes must be UTF-8 without NUL.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
    auto data = platform::read_file(path);
    if (!data) return data;
    std::size_t bad = std::min(text::first_invalid_utf8(*data), data->find('\0'));
    if (bad != std::string::npos)
        return shell::err(fmt::format("stream did not contain valid UTF-8 (byte {})", bad));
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
    ReadError detail;
    auto s = read_settings(*text, &detail);
    if (!s) {
        std::cerr << fmt::format("[settings] malformed {}: {} at line {} column {}", path->string(), detail.message,
                                 detail.line, detail.column)
                  << std::endl;
        return {};
    }
    std::cerr << "[settings] loaded " << path->string() << std::endl;
    return std::move(s).value();
}

struct StoreSlot {
    std::shared_ptr<platform::SecretStore> store;
};

std::string trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

Result<Settings> read_settings(std::string_view json_text, ReadError* detail) {
    Reader r(json_text);
    try {
        return r.read_document();
    } catch (const Fail&) {
        if (detail) *detail = r.error;
        return shell::err(r.error.message);
    }
}

Result<Settings> read_settings_value(const shell::Json& value) {
    return read_settings(value.dump(-1, ' ', false, shell::Json::error_handler_t::replace));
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

std::shared_ptr<platform::SecretStore> secret_store(AppHandle& app) {
    if (const auto* slot = app.state().try_get<StoreSlot>()) return slot->store;
    static const std::shared_ptr<platform::SecretStore> platform_store = platform::secret_service_store();
    return platform_store;
}

void use_secret_store(AppHandle& app, std::shared_ptr<platform::SecretStore> store) {
    app.state().manage(StoreSlot{std::move(store)});
}

Result<std::filesystem::path> keys_file_path(AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return shell::err(fmt::format("could not resolve app data dir: {}", dir.error()));
    return *dir / "keys.json";
}

Settings load(AppHandle& app) {
    Settings s = read_file_record(app);
    // A store that cannot be read counts as holding nothing: the file's token (an older file's) then stays in use.
    if (auto stored = secret_store(app)->get_device_token(); stored && *stored) s.device_token = std::move(**stored);
    return s;
}

Result<void> save(AppHandle& app, const Settings& s) {
    auto path = keys_file_path(app);
    if (!path) return shell::err(path.error());
    const auto dir = path->parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return shell::err(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    auto bytes = file_text(s.backend_url);
    if (!bytes) return shell::err(bytes.error());
    if (auto w = write_replacing(*path, *bytes); !w)
        return shell::err(fmt::format("write {}: {}", path->string(), w.error()));
    std::cerr << "[settings] wrote " << path->string() << std::endl;
    return {};
}

std::string backend_base(AppHandle& app) {
    std::string url = trim(load(app).backend_url);
    if (url.empty()) return QUORVEL_BACKEND_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Result<void> set_device_token(AppHandle& app, const std::string& token) {
    auto store = secret_store(app);
    if (auto r = token.empty() ? store->remove_device_token() : store->set_device_token(token); !r) return r;
    return save(app, read_file_record(app));
}

Result<shell::OJson> get_settings(AppHandle& app) {
    const Settings s = load(app);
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
