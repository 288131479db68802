/*
 * Builds minisign-format texts from a fresh Ed25519 key pair through libsodium. The constructor
 * fills the public key, secret key and random key id once, and every output is derived from those
 * three, so a key text and a signature from one signer match while those of two signers do not.
 * Signing makes two signatures: the first covers the data or its hash, and the second covers the
 * first plus the trusted comment, which ties the comment to the data.
 */
#pragma once
// A minisign key pair made for one test, and signatures made with it. The secret key lives only
// in the test's memory.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace quorvy::testing {

inline std::string base64(std::string_view bytes) {
    // The encoded length counts the terminating NUL, so 42 bytes of key text need 57 characters
    // here and 56 are left once the last one is dropped.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

class TestSigner {
  public:
    TestSigner() {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure and a test can build several signers.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The public key file's text.
    std::string public_key_file() const {
        return "untrusted comment: minisign public key\n" + base64(key_bytes()) + "\n";
    }
    // The base64 line alone, as the configuration holds it.
    std::string public_key_line() const { return base64(key_bytes()); }

    // A signature file over `data` vouching for `version`: prehashed ("ED") by default, else over
    // the bytes ("Ed").
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string_view version = "0.2.0") const {
        return sign_with_comment(
            data, "timestamp:1765000000\tfile:quorvy-desktop\tversion:" + std::string(version),
            prehashed);
    }

    // The same with any trusted comment.
    std::string sign_with_comment(std::string_view data, const std::string& trusted,
                                  bool prehashed = true) const {
        std::array<unsigned char, 64> sig{};
        if (prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
            crypto_generichash(hash.data(), hash.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret_key_.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                 secret_key_.data());
        }
        // The decoded line is 74 bytes: a 2-byte tag, the 8-byte key id and the 64-byte signature.
        // The tag must agree with the branch taken above, since it tells the verifier whether to
        // hash the data first.
        std::string line = prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        std::string global_message(reinterpret_cast<const char*>(sig.data()), sig.size());
        global_message += trusted;
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), secret_key_.data());
        return "untrusted comment: signature from a test key\n" + base64(line) +
               "\ntrusted comment: " + trusted + "\n" +
               base64(
                   std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) +
               "\n";
    }

  private:
    // The tag is "Ed" even when signatures are prehashed, because only the signature's own tag
    // tells the two forms apart. The result is 2 + 8 + 32 = 42 bytes.
    std::string key_bytes() const {
        std::string bytes = "Ed";
        bytes.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        bytes.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
        return bytes;
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace quorvy::testing
