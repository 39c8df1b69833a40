/*
 * Parses minisign public keys and checks minisign signatures with libsodium. Key and signature
 * texts first pass through unwrap, which removes one Base64 layer when the decoded text starts
 * with the untrusted comment line. read_signature checks the four-line layout, the key id and the
 * algorithm. The data's Ed25519 signature is then checked over the bytes or over their BLAKE2b
 * hash, and verified_comment checks the global signature over the signature bytes and the trusted
 * comment.
 */
#include "minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace shell {

namespace {

std::vector<std::uint8_t> base64_decode(const std::string& text) {
    // Decoded data is shorter than its text, so text.size() bytes are enough; blanks and line
    // breaks inside the text are skipped. A decoding failure gives an empty vector, which the
    // callers' size checks then reject.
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
    // A bare key line decodes to bytes that do not start with the comment line, so the trimmed
    // text is returned unchanged.
    return starts_with(decoded, "untrusted comment:") ? decoded : t;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(const std::string& text) {
    if (sodium_init() < 0) return err("the signature library failed to start");
    std::string line = unwrap(text);
    if (starts_with(line, "untrusted comment:")) {
        auto lines = lines_of(line);
        line.clear();
        // In the comment form, the key is the first non-blank line after the comment line.
        for (size_t i = 1; i < lines.size() && line.empty(); ++i) line = trim(lines[i]);
    }
    const auto bytes = base64_decode(line);
    // The 42 bytes are the algorithm letters "Ed", an 8-byte key id and the 32-byte Ed25519 public
    // key; 56 Base64 characters decode to exactly 42 bytes.
    if (bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd') return err("invalid update public key");
    MinisignKey key;
    std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
    std::memcpy(key.public_key.data(), bytes.data() + 10, 32);
    return key;
}

namespace {

// A signature read from its text, before anything is checked against the data.
struct Signature {
    std::vector<std::uint8_t> sig;     // algorithm, key id, Ed25519 signature
    std::vector<std::uint8_t> global;  // over the signature and the trusted comment
    std::string comment;
    bool prehashed = false;
    const std::uint8_t* ed25519() const { return sig.data() + 10; }
};

Result<Signature> read_signature(const MinisignKey& key, const std::string& signature) {
    if (sodium_init() < 0) return err("the signature library failed to start");
    const auto lines = lines_of(unwrap(signature));
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
        return err("invalid signature: not a minisign signature");
    Signature s;
    s.sig = base64_decode(trim(lines[1]));
    s.global = base64_decode(trim(lines[3]));
    // 74 bytes: the two algorithm letters, the 8-byte key id and a 64-byte Ed25519 signature.
    if (s.sig.size() != 74 || s.global.size() != crypto_sign_BYTES) return err("invalid signature: malformed");
    // The key id is compared before the algorithm, so a signature made with another key is
    // reported as such even when its algorithm is unknown.
    if (std::memcmp(s.sig.data() + 2, key.key_id.data(), 8) != 0)
        return err("signature verification failed: the package was signed with another key");
    s.prehashed = s.sig[0] == 'E' && s.sig[1] == 'D';
    const bool legacy = s.sig[0] == 'E' && s.sig[1] == 'd';
    if (!s.prehashed && !legacy) return err("invalid signature: unknown algorithm");
    s.comment = lines[2].substr(std::strlen("trusted comment: "));
    return s;
}

// After the data's signature held: the trusted comment is bound to it (signature bytes followed by the comment).
Result<std::string> verified_comment(const MinisignKey& key, const Signature& s, int data_rc) {
    // The result of the data check is passed in, so a failed data signature is reported before the
    // comment is looked at.
    if (data_rc != 0) return err("signature verification failed");
    std::vector<std::uint8_t> signed_comment(s.ed25519(), s.ed25519() + 64);
    signed_comment.insert(signed_comment.end(), s.comment.begin(), s.comment.end());
    if (crypto_sign_verify_detached(s.global.data(), signed_comment.data(), signed_comment.size(),
                                    key.public_key.data()) != 0)
        return err("signature verification failed: the trusted comment does not match");
    return s.comment;
}

}  // namespace

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, const std::string& signature) {
    auto s = read_signature(key, signature);
    if (!s) return Error{s.error()};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (!s->prehashed)
        return verified_comment(key, *s,
                                crypto_sign_verify_detached(s->ed25519(), bytes, data.size(), key.public_key.data()));
    // crypto_generichash_BYTES_MAX is 64, so this is the BLAKE2b-512 digest that the prehashed
    // form signs.
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    return verified_comment(key, *s,
                            crypto_sign_verify_detached(s->ed25519(), hash, sizeof hash, key.public_key.data()));
}

Result<std::string> verify_minisign_file(const MinisignKey& key, int fd, const std::string& signature) {
    auto s = read_signature(key, signature);
    if (!s) return Error{s.error()};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(fmt::format("cannot read the package: {}", std::strerror(errno)));
    const auto size = static_cast<std::size_t>(st.st_size);
    if (!s->prehashed) {
        // The legacy form signs the data itself, which must be seen whole: the file is mapped, not copied.
        if (size == 0) return verify_minisign(key, {}, signature);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return err(fmt::format("cannot read the package: {}", std::strerror(errno)));
        const int rc = crypto_sign_verify_detached(s->ed25519(), static_cast<const std::uint8_t*>(map), size,
                                                   key.public_key.data());
        ::munmap(map, size);
        return verified_comment(key, *s, rc);
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buf(64 * 1024);
    // pread reads at an explicit offset, so the descriptor's file position is neither used nor
    // moved. Hashing continues until end of file, not up to the size reported by fstat.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        // An interrupted read is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(fmt::format("cannot read the package: {}", std::strerror(errno)));
        if (n == 0) break;
        crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return verified_comment(key, *s,
                            crypto_sign_verify_detached(s->ed25519(), hash, sizeof hash, key.public_key.data()));
}

// With the comment "file:app.tar version:0.4.0" and the name "version", the second field matches
// and "0.4.0" is returned. A field only matches when the name is followed by ':', so "versions:1"
// does not match, and the first match wins.
std::string trusted_comment_field(std::string_view comment, std::string_view name) {
    size_t i = 0;
    while (i < comment.size()) {
        const size_t end = std::min(comment.find_first_of(" \t", i), comment.size());
        const std::string_view field = comment.substr(i, end - i);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        // After the last field, end equals the size, so i passes it and the loop stops.
        // Consecutive separators give empty fields, which never match.
        i = end + 1;
    }
    return {};
}

}  // namespace shell
