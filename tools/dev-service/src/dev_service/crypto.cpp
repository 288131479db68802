/*
 * Turns random bytes, digests and message codes into plain ASCII text. OpenSSL supplies the
 * randomness, SHA-256 and HMAC, and libsodium the Base64. The functions share no state; the token,
 * hexadecimal and proof-key functions are thin layers over the byte source and two encoders.
 */
#include "dev_service/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace quorvy::dev_service {

std::string base64url(std::string_view bytes) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');  // NUL included
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), kVariant);
    // The macro counts the final NUL, which must not stay in the text: 32 bytes need 44 characters
    // here and leave 43.
    out.resize(out.size() - 1);
    return out;
}

namespace {

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes reports success with 1 only; throwing keeps a zero-filled buffer from passing as
    // random.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    return bytes;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    // Two digits for every byte, so 10 becomes "0a" and the length stays twice the size.
    for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
    return out;
}

}  // namespace

std::string random_token(std::size_t bytes) {
    return base64url(random_bytes(bytes));
}

std::string random_hex(std::size_t bytes) {
    auto raw = random_bytes(bytes);
    return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string pkce_s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The 32 raw digest bytes are encoded, not their hexadecimal form, giving 43 characters.
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool is_valid_pkce_verifier(std::string_view verifier) {
    if (verifier.size() < 43 || verifier.size() > 128) return false;
    for (char c : verifier) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    // HMAC sets length to 32 for SHA-256, so only that part of the larger buffer is used.
    return to_hex(mac, length);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so lengths must match first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvy::dev_service
