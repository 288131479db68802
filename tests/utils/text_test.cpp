#include "utils/text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace quorvy {
namespace {

TEST(AsciiText, FoldsOnlyAToZWhateverTheLocale) {
    // Under a locale whose tolower() maps more than A-Z, protocol names must still fold alike.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(ascii_lower("Content-TYPE: Text/HTML; charset=\xc3\x89T\xc3\x89"),
              "content-type: text/html; charset=\xc3\x89t\xc3\x89");
    EXPECT_EQ(ascii_upper("post\xc3\xa9"), "POST\xc3\xa9");
    EXPECT_TRUE(ascii_iequals("X-Desktop-Secret", "x-DESKTOP-secret"));
    EXPECT_FALSE(ascii_iequals("I", "\xc4\xb1"));  // dotless i is no ASCII letter
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(AsciiText, ShortensAtACharacterBoundary) {
    const std::pair<std::string, std::string> cases[] = {
        {"short", "short"},
        {"exactly10!", "exactly10!"},
        {"eleven byte", "eleven byt…"},
        // "é" is two bytes: a cut through it drops it whole.
        {"123456789\xc3\xa9", "123456789…"},
        {"12345678\xc3\xa9x", "12345678\xc3\xa9…"},
        // A four-byte character cut after its first, second or third byte.
        {"1234567\xf0\x9f\x93\x84", "1234567…"},
        {"123456\xf0\x9f\x93\x84", "123456\xf0\x9f\x93\x84"},
    };
    for (const auto& [text, shortened] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(shorten_text(text, 10), shortened);
    }
}

TEST(AsciiText, TrimsAsciiWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\f\v", ""},
        {"plain", "plain"},
        {"\t value \r\n", "value"},
        {"a  b", "a  b"},                            // inner white space stays
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
        {std::string("\0x ", 3), std::string("\0x", 2)},
    };
    for (const auto& [text, trimmed] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(trim(text), trimmed);
    }
}

}  // namespace
}  // namespace quorvy
