#pragma once
// Ed25519 signatures in the minisign format, checked with libsodium.
//
// Public key: the base64 of "Ed" + key id (8 bytes) + key (32 bytes), alone or as the second line
// of a public-key file under an "untrusted comment:" line.
// Signature file: "untrusted comment: ...", the base64 of algorithm ("ED": over the BLAKE2b-512
// hash of the file; "Ed": over the file itself) + key id + signature (64 bytes), "trusted
// comment: ...", and the base64 of a global signature (64 bytes) over the signature and the
// trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks `signature` (the signature file's text) over the bytes of `file` with `key`: the key id,
// the file's signature and the global signature must all match. Reads the file in pieces.
Result<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                               std::string_view signature,
                                               const MinisignPublicKey& key);

}  // namespace quorvy
