// The UTF-8 check that decides which texts may go into JSON, names and secrets, and the repair
// of names that are not UTF-8.
#include <gtest/gtest.h>

#include "utils/utf8.h"

namespace quorvy {
namespace {

TEST(Utf8, CheckRefusesEveryIllFormedSequence) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"caf\xc3\xa9", true},
        {"\xef\xbf\xbe", true},          // a noncharacter is still well-formed
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF, the last code point
        {std::string("a\0b", 3), true},  // NUL is a character
        {"\xff", false},
        {"a\x80", false},             // continuation without a lead byte
        {"\xc3", false},              // lead byte at the end
        {"\xe2\x82", false},          // sequence cut short
        {"\xc0\x80", false},          // overlong NUL
        {"\xe0\x80\xaf", false},      // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xc3\xa9\xc3", false},      // valid, then cut short
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(is_valid_utf8(text), valid);
    }
}

TEST(Utf8, LossyKeepsWellFormedTextAndReplacesEachBadSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Report.pdf", "Report.pdf"},
        {"caf\xc3\xa9 \xf0\x9f\x93\x84", "caf\xc3\xa9 \xf0\x9f\x93\x84"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xef\xbf\xbe", "\xef\xbf\xbe"},                          // a noncharacter stays
        {"Latin1 caf\xe9.txt", "Latin1 caf\xef\xbf\xbd.txt"},      // one bad byte, one U+FFFD
        {"cut \xe2\x82", "cut \xef\xbf\xbd"},                      // a cut sequence is one U+FFFD
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate, byte by byte
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        const std::string repaired = lossy_utf8(bytes);
        EXPECT_EQ(repaired, text);
        EXPECT_TRUE(is_valid_utf8(repaired));
    }
}

}  // namespace
}  // namespace quorvy
