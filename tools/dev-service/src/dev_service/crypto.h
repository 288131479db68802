#pragma once
// The few cryptographic helpers the service needs: random tokens, the proof-key check and the
// signatures of its storage addresses.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvy::dev_service {

// URL-safe Base64 without padding.
std::string base64url(std::string_view bytes);

// `bytes` random bytes as URL-safe Base64 without padding.
std::string random_token(std::size_t bytes);

// `bytes` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// The S256 transform of a proof-key verifier: base64url(SHA-256(verifier)).
std::string pkce_s256(std::string_view verifier);

// RFC 7636: 43 to 128 characters of A-Z a-z 0-9 "-" "." "_" "~".
bool is_valid_pkce_verifier(std::string_view verifier);

// HMAC-SHA-256 of `message` under `key`, as lower-case hexadecimal.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace quorvy::dev_service
