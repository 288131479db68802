/*
 * Checks the proof-key helpers for sign-in against fixed answers and by their shape. The encoder
 * is tested alone and also turns known octets into the verifier whose challenge is compared, while
 * random values can only be checked for length, alphabet and difference.
 */
#include <gtest/gtest.h>

#include "services/pkce.h"

namespace quorvy {
namespace {

TEST(Pkce, ChallengeOfTheStandardsExampleVerifier) {
    // The worked example of the proof-key standard (RFC 7636, appendix B).
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const std::string verifier =
        base64url_encode(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(code_challenge_s256(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlWithoutPadding) {
    EXPECT_EQ(base64url_encode(""), "");
    EXPECT_EQ(base64url_encode("f"), "Zg");
    EXPECT_EQ(base64url_encode("fo"), "Zm8");
    EXPECT_EQ(base64url_encode("foo"), "Zm9v");
    // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the URL-safe
    // alphabet has - and _ instead of + and /.
    EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
}

TEST(Pkce, FreshValuesHaveTheirLengthAndAlphabetAndDiffer) {
    const auto url_safe = [](const std::string& s) {
        return s.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                   "0123456789-_") == std::string::npos;
    };
    const std::string v1 = make_code_verifier(), v2 = make_code_verifier();
    const std::string s1 = make_auth_state(), s2 = make_auth_state();
    // Unpadded, 43 characters are what 32 bytes encode to, and 22 are what 16 bytes do.
    EXPECT_EQ(v1.size(), 43u);
    EXPECT_EQ(s1.size(), 22u);
    EXPECT_EQ(code_challenge_s256(v1).size(), 43u);
    EXPECT_TRUE(url_safe(v1) && url_safe(s1) && url_safe(code_challenge_s256(v1)));
    EXPECT_NE(v1, v2);
    EXPECT_NE(s1, s2);
}

}  // namespace
}  // namespace quorvy
