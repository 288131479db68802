/*
 * Builds a key by composing to NFC before lower-casing, so "É" gives the same bytes whether
 * written as one code point or as E plus a combining accent.
 */
#include "utils/unicode_key.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace quorvy {

std::string nfc_lower_key(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normal = U_SUCCESS(status) ? nfc->normalize(source, status) : source;
    // Without a working normaliser the key is still lower-cased, from the uncomposed text.
    if (U_FAILURE(status)) normal = source;
    normal.toLower(icu::Locale::getRoot());
    std::string out;
    normal.toUTF8String(out);
    return out;
}

}  // namespace quorvy
