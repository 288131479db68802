/*
 * Makes the random and derived text values of a browser sign-in. Random bytes become the verifier
 * and the state, each from its own draw, and the challenge is hashed from the verifier's encoded
 * text, so the verifier must be made first and kept unchanged. Nothing is stored here.
 */
#include "services/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>

namespace quorvy {

std::string base64url_encode(std::string_view bytes) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length with room for the terminating NUL that libsodium writes.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), kVariant);
    // The computed length counts the NUL: 32 bytes give 44, cut here to 43 characters.
    out.resize(out.size() - 1);
    return out;
}

std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes takes an int, so count must fit in one.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    return bytes;
}

std::string make_code_verifier() {
    return base64url_encode(secure_random_bytes(32));
}

std::string code_challenge_s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH));
}

std::string make_auth_state() {
    return base64url_encode(secure_random_bytes(16));
}

}  // namespace quorvy
