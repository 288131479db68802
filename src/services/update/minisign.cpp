/*
 * Checks that a file was signed by the holder of a given Ed25519 key, using signature text in the
 * minisign format. Both parsers split their text into lines, decode the base64 ones and cut the
 * bytes at fixed offsets after checking the exact length. verify_minisign_file parses the
 * signature, compares key ids, checks the signature over the file or its hash, and last the global
 * signature, which covers the first signature and the trusted comment. Failures come back as short
 * texts, and the first one ends the work.
 */
#include "services/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "utils/text.h"

namespace quorvy {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Includes the space after the colon, because the parser cuts off exactly this many characters and
// the global signature covers just the bytes that follow.
constexpr std::string_view kTrusted = "trusted comment: ";

// The static local runs sodium_init once, even with several threads calling. It returns 0 on the
// first success and 1 when the library was already initialised, so both count as ready.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // An empty buffer has no address to hand to the decoder.
    if (text.empty()) return std::vector<std::uint8_t>{};
    // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the text is large
    // enough; it is cut to the real length afterwards.
    std::vector<std::uint8_t> out(text.size());
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, the whole text must be valid padded base64.
    // A stray space or line break makes it fail, which is why callers trim the line first.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines are views into `text`, which must outlive them. Empty lines at the end are dropped but
// inner ones stay and count: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    // After the optional comment line exactly one line may remain, so empty text and extra lines
    // are both refused.
    if (lines.size() != 1) return make_unexpected(std::string("Invalid update public key"));
    const auto bytes = base64_decode(trim(lines.front()));
    // 42 is 2 + 8 + 32 bytes. The length is tested before the first two bytes are read, and it
    // also makes the copies below fill key_id and key exactly.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return make_unexpected(std::string("Invalid update public key"));
    }
    MinisignPublicKey key;
    std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
    return key;
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    const auto bad = [] { return make_unexpected(std::string("Invalid update signature")); };
    const auto lines = lines_of(text);
    // The count comes first so that lines[0] and lines[2] exist when they are read.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return bad();
    }
    const auto sig = base64_decode(trim(lines[1]));
    const auto global = base64_decode(trim(lines[3]));
    // 74 is 2 algorithm bytes, 8 of key id and 64 of signature; the copies below rely on both
    // lengths.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad();
    MinisignSignature out;
    if ((*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd')) return bad();
    out.prehashed = (*sig)[1] == 'D';
    std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
    std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
    // Kept without trimming, since verification feeds these bytes into the global signature's
    // message and one changed space would make it fail.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

Result<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                               std::string_view signature,
                                               const MinisignPublicKey& key) {
    if (!sodium_ready()) return make_unexpected(std::string("Signature check unavailable"));
    auto sig = parse_minisign_signature(signature);
    if (!sig) return make_unexpected(sig.error());
    // Gives a signature from a different key its own message before the file is opened. Equal ids
    // prove nothing by themselves; the checks below decide.
    if (sig->key_id != key.key_id) {
        return make_unexpected(std::string("Update signed with another key"));
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return make_unexpected(std::string("Failed to read the downloaded update"));
    std::vector<unsigned char> buffer(1 << 16);
    // Returns the bytes actually read, 0 at the end. A file of 100,000 bytes gives 65,536, then
    // 34,464, then 0, which ends the loops below.
    const auto read_piece = [&]() -> std::size_t {
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        return static_cast<std::size_t>(in.gcount());
    };

    bool valid = false;
    if (sig->prehashed) {
        crypto_generichash_state state;
        // No key and the largest output size give plain BLAKE2b with a 64-byte hash, built up
        // piece by piece so the file is never held whole.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        while (std::size_t n = read_piece()) crypto_generichash_update(&state, buffer.data(), n);
        // A read error also ends the loop with 0 bytes. Only bad() tells it apart, because
        // reaching the end of the file normally sets the fail bit too.
        if (in.bad()) return make_unexpected(std::string("Failed to read the downloaded update"));
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_final(&state, hash.data(), hash.size());
        valid = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(),
                                            key.key.data()) == 0;
    } else {
        // Here the signature is over the file itself and the check takes one contiguous message,
        // so the whole file is gathered in memory.
        std::vector<unsigned char> whole;
        while (std::size_t n = read_piece())
            whole.insert(whole.end(), buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (in.bad()) return make_unexpected(std::string("Failed to read the downloaded update"));
        valid = crypto_sign_verify_detached(sig->signature.data(), whole.data(), whole.size(),
                                            key.key.data()) == 0;
    }
    if (!valid) return make_unexpected(std::string("Signature verification failed"));

    // The message is the 64 raw signature bytes followed by the comment without its prefix; a
    // 20-byte comment makes 84 bytes. Any other order would not verify.
    std::vector<unsigned char> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(),
                          sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0) {
        return make_unexpected(std::string("Signature verification failed"));
    }
    return {};
}

}  // namespace quorvy
