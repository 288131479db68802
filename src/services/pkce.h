#pragma once
// Proof-key helpers of the browser sign-in (authorisation code with proof key, transform S256).
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvy {

// URL-safe Base64 (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(std::string_view bytes);
// `count` bytes from the operating system's secure random source; throws only if that source
// fails, which leaves no safe way to sign in.
std::string secure_random_bytes(std::size_t count);

// 32 random bytes, encoded: 43 characters.
std::string make_code_verifier();
// SHA-256 of the verifier's text, encoded: 43 characters.
std::string code_challenge_s256(std::string_view verifier);
// 16 random bytes, encoded: 22 characters.
std::string make_auth_state();

}  // namespace quorvy
