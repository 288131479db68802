// The UTF-8 check that decides which texts may go into JSON.
#include <gtest/gtest.h>

#include "services/body_text.h"

namespace quorvy {
namespace {

TEST(BodyText, Utf8CheckRefusesEveryIllFormedSequence) {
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

}  // namespace
}  // namespace quorvy
