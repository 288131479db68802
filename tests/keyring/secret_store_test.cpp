/*
 * Checks the size rule and the in-memory secret store without any system service. The first test
 * covers the UTF-16 measuring function by itself; the others work on MemorySecretStore, directly
 * or through an entry from open_entry, and look at the error kind, the error text and what is left
 * in the store. Injected faults play the part of a failing backend.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvy {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Utf16Size, CountsUtf16CodeUnitsNotUtf8Bytes) {
    struct Case {
        std::string text;
        std::size_t bytes;
    };
    // Each unit counts two bytes, so "abc" gives 3 x 2 = 6, and a surrogate pair gives 4.
    const Case cases[] = {
        {"", 0},
        {"abc", 6},
        {"\xC3\xA9", 2},          // é: 2 UTF-8 bytes, 1 unit
        {"\xE2\x82\xAC", 2},      // €: 3 UTF-8 bytes, 1 unit
        {"\xF0\x9F\x98\x80", 4},  // 😀: 4 UTF-8 bytes, a surrogate pair
    };
    for (const auto& c : cases) {
        auto size = utf16_size_in_bytes(c.text);
        ASSERT_TRUE(size) << c.text;
        EXPECT_EQ(*size, c.bytes) << c.text;
    }
    // Malformed input gives no size at all, rather than a count of the part that could be read.
    EXPECT_FALSE(utf16_size_in_bytes("\xFF"));
    EXPECT_FALSE(utf16_size_in_bytes("ab\xC3"));  // cut in the middle of a sequence
}

TEST(MemorySecretStore, SizeLimitIsMeasuredInUtf16) {
    struct Case {
        const char* name;
        std::string secret;
        bool fits;
    };
    // The limit these cases mark out is 2560 bytes of UTF-16. 1280 euro signs fit at 1280 x 2
    // although they take 3840 bytes in UTF-8; 640 emoji fill it with 640 x 4, and one more letter
    // makes 2562.
    const Case cases[] = {
        {"1280 ASCII", std::string(1280, 'a'), true},
        {"1281 ASCII", std::string(1281, 'a'), false},
        {"1280 euro signs (3840 UTF-8 bytes)", repeat("\xE2\x82\xAC", 1280), true},
        {"1281 e-acute", repeat("\xC3\xA9", 1281), false},
        {"640 emoji", repeat("\xF0\x9F\x98\x80", 640), true},
        {"640 emoji and one letter", repeat("\xF0\x9F\x98\x80", 640) + "a", false},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<MemorySecretStore>();
        ASSERT_TRUE(store->set("svc", "user", "previous"));
        auto written = store->set("svc", "user", c.secret);
        EXPECT_EQ(written.has_value(), c.fits) << c.name;
        if (c.fits) {
            EXPECT_EQ(store->peek("svc", "user"), c.secret) << c.name;
        } else {
            EXPECT_EQ(written.error().kind(), SecretError::Kind::TooLarge) << c.name;
            // Error texts can end up in a log, so not even the first 16 bytes of the secret may
            // appear in one.
            EXPECT_EQ(written.error().message().find(c.secret.substr(0, 16)), std::string::npos);
            EXPECT_EQ(store->peek("svc", "user"), "previous") << c.name;
        }
    }
}

TEST(MemorySecretStore, RefusesTextThatIsNotUtf8WithoutEchoingIt) {
    auto store = std::make_shared<MemorySecretStore>();
    const std::string secret = "tok\xFF\xFEsecret-part";
    auto written = store->set("svc", "user", secret);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), SecretError::Kind::Failure);
    EXPECT_EQ(written.error().message().find("secret-part"), std::string::npos);
    EXPECT_EQ(store->size(), 0u);
}

TEST(MemorySecretStore, MissingCredentialIsNotFoundAndAFaultIsAFailure) {
    auto store = std::make_shared<MemorySecretStore>();
    auto entry = store->open_entry("svc", "alice");
    ASSERT_TRUE(entry);

    EXPECT_EQ(entry->get().error().kind(), SecretError::Kind::NotFound);
    EXPECT_EQ(entry->remove().error().kind(), SecretError::Kind::NotFound);

    ASSERT_TRUE(entry->set("one"));
    ASSERT_TRUE(entry->set("two"));  // replaces
    EXPECT_EQ(entry->get().value(), "two");
    EXPECT_EQ(store->get("svc", "bob").error().kind(), SecretError::Kind::NotFound);

    // The fault holds until it is lifted with nullopt, and it reaches entries opened earlier: this
    // one was opened before the fault was set.
    store->fail(MemorySecretStore::Operation::Get, "bus closed");
    auto failed = entry->get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SecretError::failure("bus closed"));
    store->fail(MemorySecretStore::Operation::Get, std::nullopt);

    ASSERT_TRUE(entry->remove());
    EXPECT_EQ(entry->get().error().kind(), SecretError::Kind::NotFound);
}

TEST(MemorySecretStore, EntryNamesMustBeUsableAttributes) {
    auto store = std::make_shared<MemorySecretStore>();
    EXPECT_FALSE(store->open_entry("", "user"));
    EXPECT_FALSE(store->open_entry("svc", ""));
    EXPECT_FALSE(store->open_entry("svc", "bad\xFF"));
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and be just "a".
    EXPECT_FALSE(store->open_entry("svc", std::string("a\0b", 3)));
    EXPECT_TRUE(store->open_entry("svc", "user"));

    store->fail(MemorySecretStore::Operation::OpenEntry, "no backend");
    auto entry = store->open_entry("svc", "user");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(), "no backend");
}

}  // namespace
}  // namespace quorvy
