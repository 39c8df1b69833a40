#include "minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace shell {

namespace {

std::vector<std::uint8_t> base64_decode(const std::string& text) {
    std::vector<std::uint8_t> out(text.size());
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Texts that come Base64-wrapped are unwrapped once.
std::string unwrap(const std::string& text) {
    const std::string t = trim(text);
    if (starts_with(t, "untrusted comment:")) return t;
    auto bytes = base64_decode(t);
    std::string decoded(bytes.begin(), bytes.end());
    return starts_with(decoded, "untrusted comment:") ? decoded : t;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(const std::string& text) {
    if (sodium_init() < 0) return err("the signature library failed to start");
    std::string line = unwrap(text);
    if (starts_with(line, "untrusted comment:")) {
        auto lines = lines_of(line);
        line.clear();
        for (size_t i = 1; i < lines.size() && line.empty(); ++i) line = trim(lines[i]);
    }
    const auto bytes = base64_decode(line);
    if (bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd') return err("invalid update public key");
    MinisignKey key;
    std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
    std::memcpy(key.public_key.data(), bytes.data() + 10, 32);
    return key;
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, const std::string& signature) {
    if (sodium_init() < 0) return err("the signature library failed to start");
    const auto lines = lines_of(unwrap(signature));
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
        return err("invalid signature: not a minisign signature");
    const auto sig = base64_decode(trim(lines[1]));
    const auto global = base64_decode(trim(lines[3]));
    if (sig.size() != 74 || global.size() != crypto_sign_BYTES) return err("invalid signature: malformed");
    if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0)
        return err("signature verification failed: the package was signed with another key");
    const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
    const bool legacy = sig[0] == 'E' && sig[1] == 'd';
    if (!prehashed && !legacy) return err("invalid signature: unknown algorithm");
    const std::uint8_t* s = sig.data() + 10;
    int rc;
    if (prehashed) {
        std::uint8_t hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr,
                           0);
        rc = crypto_sign_verify_detached(s, hash, sizeof hash, key.public_key.data());
    } else {
        rc = crypto_sign_verify_detached(s, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                         key.public_key.data());
    }
    if (rc != 0) return err("signature verification failed");
    // The trusted comment is bound to this signature: signature bytes followed by the comment text.
    const std::string comment = lines[2].substr(std::strlen("trusted comment: "));
    std::vector<std::uint8_t> signed_comment(s, s + 64);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(),
                                    key.public_key.data()) != 0)
        return err("signature verification failed: the trusted comment does not match");
    return comment;
}

std::string trusted_comment_field(std::string_view comment, std::string_view name) {
    size_t i = 0;
    while (i < comment.size()) {
        const size_t end = std::min(comment.find_first_of(" \t", i), comment.size());
        const std::string_view field = comment.substr(i, end - i);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        i = end + 1;
    }
    return {};
}

}  // namespace shell
