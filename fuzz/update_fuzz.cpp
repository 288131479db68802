// What the update server sends: the manifest, the minisign signature and key texts, and the
// versions in them.
#include "fuzz_input.h"
#include "services/update/minisign.h"
#include "services/update/update_manifest.h"
#include "services/update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvy;
    // The first byte is needed as the selector, and size - 1 must not wrap round.
    if (size == 0) return 0;
    const std::string_view text = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            // The version and signature readers see only strings from a manifest that was
            // accepted, as nested input.
            if (auto manifest = parse_update_manifest(text, kUpdatePlatform)) {
                (void)parse_release_version(manifest->version);
                (void)parse_minisign_signature(manifest->signature);
            }
            break;
        case 1:
            if (auto signature = parse_minisign_signature(text)) {
                (void)signed_version(signature->trusted_comment);
            }
            break;
        case 2:
            (void)parse_minisign_public_key(text);
            break;
        // Cuts the text in the middle to get two versions: "1.2.01.2.1" becomes "1.2.0" and
        // "1.2.1". With an odd length the second half is one byte longer.
        default:
            (void)is_newer_version(text.substr(0, text.size() / 2), text.substr(text.size() / 2));
            break;
    }
    return 0;
}
