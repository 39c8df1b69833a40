// Minisign signatures (Ed25519 through libsodium): the legacy form "Ed" signs the data itself, the prehashed form
// "ED" its BLAKE2b-512 hash. The trusted comment is signed too, together with the signature.
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// Accepts the key line itself (56 Base64 characters), the text of a .pub file, or that text in Base64 (the form
// of the update configuration, 152 characters).
Result<MinisignKey> parse_minisign_key(const std::string& text);

// `signature` is the text of a .minisig file, or that text in Base64. The trusted comment once both the data and
// the comment are verified.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, const std::string& signature);

// The same for the whole file open at `fd`, read in pieces (the legacy form maps it): a package is never held in
// memory.
Result<std::string> verify_minisign_file(const MinisignKey& key, int fd, const std::string& signature);

// The value of the field `name` ("version:0.4.0" among fields parted by blanks or tabs) of a trusted comment;
// empty when the comment has none.
std::string trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace shell
