#include "utils/percent_encode.h"

#include <gtest/gtest.h>

namespace quorvy {
namespace {

TEST(PercentEncode, KeepsOnlyTheUnreservedSetAndWhatTheCallerAllows) {
    struct Case {
        std::string text;
        std::string also_kept;
        std::string encoded;
    };
    const Case cases[] = {
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"a b+c&d=e#f?g/h%i", "", "a%20b%2Bc%26d%3De%23f%3Fg%2Fh%25i"},
        {"/home/jane/Quorvy Drive", "/", "/home/jane/Quorvy%20Drive"},
        {"id:1@x/y", ":@", "id:1@x%2Fy"},
        // Every byte of a UTF-8 sequence, control characters and NUL, upper-case hex.
        {"\xc3\xa9\n" + std::string(1, '\0'), "", "%C3%A9%0A%00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_encode(c.text, c.also_kept), c.encoded);
    }
}

TEST(PercentEncode, PathSegmentsCannotClimbOrSplit) {
    const std::pair<std::string, std::string> cases[] = {
        {"file-1", "file-1"},
        {"urn:x@y", "urn:x@y"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},  // not a dot segment
        {"../folders/x", "..%2Ffolders%2Fx"},
        {"a?b#c", "a%3Fb%23c"},
        {"", ""},
    };
    for (const auto& [id, segment] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(encode_path_segment(id), segment);
    }
    // A query value keeps its dots but not the characters that would start another parameter.
    EXPECT_EQ(encode_query_value(".."), "..");
    EXPECT_EQ(encode_query_value("a+b&c=d"), "a%2Bb%26c%3Dd");
}

}  // namespace
}  // namespace quorvy
