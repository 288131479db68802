// Records of sign-in, the signed-in user and file locks; the user record's writer.
#include <gtest/gtest.h>

#include <string>

#include "read_error.h"
#include "services/api_readers.h"
#include "services/api_writers.h"

namespace quorvy {
namespace {

// A null user, a missing account and a missing message all read as empty optionals, so a short
// answer from the service does not fail the read.
TEST(SignInRecords, TokenDataUserAndAccountAreOptional) {
    using Answer = auth_service::ApiResponse<TokenData>;
    auto bare = read_api_record<Answer>(
        R"({"status":"success","data":{"accessToken":"a","refreshToken":"r","user":null}})");
    ASSERT_TRUE(bare) << bare.error().description;
    ASSERT_TRUE(bare->data);
    EXPECT_FALSE(bare->data->user);
    EXPECT_FALSE(bare->data->account);
    EXPECT_FALSE(bare->message);

    // The keys stand in another order here, status after data and _id after name, so the reader
    // has to match them by key and not by position.
    auto full = read_api_record<Answer>(
        R"({"data":{"account":{"name":"Firm","_id":"acc"},"refreshToken":"r",)"
        R"("user":{"_id":"u1","email":"e@x"},"accessToken":"a"},"status":"success"})");
    ASSERT_TRUE(full) << full.error().description;
    EXPECT_EQ(*full->data,
              (TokenData{"a", "r", ApiUser{"u1", "e@x", std::nullopt}, ApiAccount{"acc", "Firm"}}));
    // The user made from a user without name carries the empty name.
    EXPECT_EQ(make_auth_user_info(*full->data->user, *full->data->account),
              (AuthUserInfo{"u1", "e@x", "", "acc", "Firm"}));

    // A null data of the sign-in envelope reads as absent; the refusal keeps its message.
    auto refused =
        read_api_record<Answer>(R"({"status":"error","data":null,"message":"bad code"})");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->data);
    EXPECT_EQ(refused->message, "bad code");
}

// Each error text is computed while the table is built, then compared word for word. An absent key
// has to give "missing field", while a key that is present with null where a string is needed
// gives "invalid type"; callers can tell the two apart by the description.
TEST(SignInRecords, RefusedAnswersNameTheReason) {
    struct Case {
        const char* name;
        std::string error;
        std::string expected;
    };
    const Case cases[] = {
        {"user without email",
         read_error<TokenData>(R"({"accessToken":"a","refreshToken":"r","user":{"_id":"u"}})"),
         "missing field `email`"},
        {"sign-in envelope without status",
         read_error<auth_service::ApiResponse<RefreshData>>(R"({"data":{"accessToken":"a"}})"),
         "missing field `status`"},
        {"refresh data null token",
         read_error<RefreshResponse>(R"({"status":"success","data":{"accessToken":null}})"),
         "invalid type: null, expected a string"},
        {"lock without clientId",
         read_error<AcquireLockData>(R"({"fileId":"f","lockedBy":"u","lockedByName":"N",)"
                                     R"("lockedAt":"t","expiresAt":"e"})"),
         "missing field `clientId`"},
        {"lock with lockedByName null",
         read_error<AcquireLockData>(R"({"fileId":"f","lockedBy":"u","lockedByName":null,)"
                                     R"("lockedAt":"t","expiresAt":"e","clientId":"c"})"),
         "invalid type: null, expected a string"},
        {"lock status without isLocked", read_error<LockStatusData>(R"({"fileId":"f"})"),
         "missing field `isLocked`"},
        {"user info without account_name",
         read_error<AuthUserInfo>(R"({"id":"u","email":"e","name":"n","account_id":"a"})"),
         "missing field `account_name`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, c.expected);
    }
}

// The input is an already parsed JSON value, read with read_api_value, where the other tests hand
// text to read_api_record.
TEST(SignInRecords, ExchangeCodeRequestFromACommandArgument) {
    const nlohmann::json argument = {{"code", "c"}, {"code_verifier", "v"}, {"state", "s"}};
    auto request = read_api_value<ExchangeCodeRequest>(argument);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (ExchangeCodeRequest{"c", "v", "s"}));
    // Only state is taken away, so the error has to name that key although code and code_verifier
    // are fine.
    auto without_state =
        read_api_value<ExchangeCodeRequest>(nlohmann::json{{"code", "c"}, {"code_verifier", "v"}});
    ASSERT_FALSE(without_state);
    EXPECT_EQ(without_state.error().description, "missing field `state`");
}

TEST(SignInRecords, LockAnswersRead) {
    // This envelope reads without a status key, unlike auth_service::ApiResponse, which refuses
    // such an answer in the test above.
    auto status = read_api_record<ApiResponse<LockStatusData>>(R"({"data":{"isLocked":false}})");
    ASSERT_TRUE(status);
    // Only isLocked was sent, so the fields left out must end at their default values for this
    // comparison to hold.
    EXPECT_EQ(status->data, LockStatusData{});

    auto renew = read_api_record<RenewLockData>(R"({"expiresAt":"e","renewed":false})");
    ASSERT_TRUE(renew);
    EXPECT_EQ(*renew, (RenewLockData{false, "e"}));

    // The six strings of the lock all differ, so two swapped fields would show in the comparison.
    auto list = read_api_record<ApiResponse<std::vector<AcquireLockData>>>(
        R"({"data":[{"fileId":"f","lockedBy":"u","lockedByName":"N","lockedAt":"t",)"
        R"("expiresAt":"e","clientId":"c"}]})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->data, (std::vector<AcquireLockData>{{"f", "u", "N", "t", "e", "c"}}));

    auto revoked = read_api_record<ApiErrorEnvelope>(R"({"error":{"type":"AccessRevoked"}})");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->error->type, "AccessRevoked");
}

TEST(AuthUserInfoWriter, WritesCompactEscapedJsonThatReadsBack) {
    // The name mixes a quote, a newline, a control character, a tab, a backslash, a two-byte UTF-8
    // letter and a slash, which follow different escaping rules.
    const AuthUserInfo user{"u1", "e@x.org", "Ann \"Q\"\nB\x01\t\\ \xC3\xA9/", "acc", "Firm"};
    const std::string text = write_auth_user_info(user);
    EXPECT_EQ(text, R"({"id":"u1","email":"e@x.org","name":"Ann \"Q\"\nB\u0001\t\\ )"
                    "\xC3\xA9"
                    R"(/","account_id":"acc","account_name":"Firm"})");
    EXPECT_EQ(parse_auth_user_info(text), user);

    // A missing key and an empty text both end in an empty result; an exception would fail the
    // check.
    EXPECT_FALSE(parse_auth_user_info(R"({"id":"u","email":"e","name":"n","account_id":"a"})"));
    EXPECT_FALSE(parse_auth_user_info(""));
}

TEST(AuthUserInfoWriter, UserEntryIsNullWithoutUser) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["is_authenticated"] = true;
    // An empty optional has to become an explicit null, so that the user key stays in the object.
    result["user"] = auth_user_info_json(std::optional<AuthUserInfo>());
    EXPECT_EQ(result.dump(), R"({"is_authenticated":true,"user":null})");
}

// The expected order is not alphabetical, so contact_json must return a value that keeps insertion
// order; a plain nlohmann::json would put businessName before firstName.
TEST(ContactWriter, KeepsTheServiceKeysWithNullForAbsentValues) {
    EXPECT_EQ(
        contact_json(Contact{"c1", "F", std::nullopt, std::nullopt, "business"}).dump(),
        R"({"_id":"c1","firstName":"F","lastName":null,"businessName":null,"type":"business"})");
}

// Unlike the contact writer, put_when_known adds no key at all for an empty optional. The body is
// a plain nlohmann::json, which sorts its keys, so contactId comes first in the dump although it
// was added last.
TEST(RequestBody, LeavesOutKeysWithoutValue) {
    nlohmann::json body = {{"name", "a.pdf"}, {"size", 3}};
    put_when_known(body, "folderId", std::optional<std::string>());
    put_when_known(body, "contactId", std::optional<std::string>("c1"));
    EXPECT_EQ(body.dump(), R"({"contactId":"c1","name":"a.pdf","size":3})");
}

}  // namespace
}  // namespace quorvy
