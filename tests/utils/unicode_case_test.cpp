#include "utils/unicode_case.h"

#include <gtest/gtest.h>

namespace quorvy {
namespace {

TEST(UnicodeCase, MapsEveryScriptAndRepairsInvalidBytes) {
    const std::pair<std::string, std::string> lower[] = {
        {"Contacts\\Jane\\A.PDF", "contacts\\jane\\a.pdf"},
        {"\xc3\x84RGER \xc3\x9c", "\xc3\xa4rger \xc3\xbc"},  // ÄRGER Ü
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3",
         "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final sigma
        {"\xc4\xb0", "i\xcc\x87"},             // İ: root locale, i + dot above
        {"Caf\xe9", "caf\xef\xbf\xbd"},        // Latin-1 byte becomes U+FFFD
    };
    for (const auto& [text, folded] : lower) {
        SCOPED_TRACE(text);
        EXPECT_EQ(unicode_lower(text), folded);
    }
    EXPECT_EQ(unicode_upper("stra\xc3\x9f"
                            "e"),
              "STRASSE");
}

}  // namespace
}  // namespace quorvy
