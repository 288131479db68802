// Reading rules of the service's answers, on the records of the sync feed, files and contacts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "read_error.h"
#include "services/api_readers.h"

namespace quorvy {
namespace {

// Deliberately left without its closing brace, so that a case can append fields;
// changes_with_file() closes it.
constexpr const char* kFile =
    R"({"_id":"f1","name":"a.pdf","account":"acc","updatedAt":"2024-05-01T10:00:00.000Z")";

// The extra fields must be empty or start with a comma, as in `,"size":0`, since they follow
// directly on the last field of kFile. The result is wrapped in the "data" envelope and has to be
// read as ApiResponse<ChangesResponse>.
std::string changes_with_file(const std::string& extra_file_fields) {
    return std::string(R"({"data":{"files":[)") + kFile + extra_file_fields +
           R"(}],"folders":[],"serverTime":"t","hasMore":false}})";
}

// One body combines what the reader must tolerate: keys in shuffled order, unknown keys with
// nested values at several levels, and white space before and after the document.
TEST(ApiRecords, ReadsAFullAnswerInAnyKeyOrderSkippingUnknownKeys) {
    const std::string body = R"( {
      "meta": {"nested": [1, {"deep": null}], "x": 1.5e3},
      "data": {
        "resetRequired": true,
        "hasMore": true,
        "companies": [{"name": "Acme", "_id": "co1"}],
        "folders": [{"updatedAt": "u2", "account": "acc", "_id": "d1", "name": "Tax",
                     "parentId": null, "isDeleted": false, "extra": "x"}],
        "serverTime": "2024-05-01T10:00:00Z",
        "cursor": "c\u00e9+/=",
        "files": [{"isDeleted": true, "size": -5, "visibility": "internal",
                   "mimeType": "application/pdf", "company": "co1", "contact": "ct1",
                   "folderId": "d1", "account": "acc", "name": "a \"b\".pdf",
                   "_id": "f1", "updatedAt": "u1", "unknown": {"a": [true]}}],
        "contacts": [{"businessName": "B", "type": "business", "lastName": "L",
                      "firstName": "F", "_id": "ct1"}]
      },
      "status": "whatever"
    } )"
                             "\t\r\n";
    auto r = read_api_record<ApiResponse<ChangesResponse>>(body);
    // Stops the test here on a refused body, since r->data below needs a successful read.
    ASSERT_TRUE(r) << r.error().description;
    ChangesResponse expected;
    // Filled by position, so the values follow the order of the struct's fields, not that of the
    // body. The negative size is intended: it is read as it stands.
    expected.files = {RemoteFile{"f1", "a \"b\".pdf", "d1", "acc", "ct1", "co1", -5,
                                 "application/pdf", "internal", "u1", true}};
    // parentId is null in the body and the other two empty fields have no key at all; both cases
    // come out as nullopt.
    expected.folders = {
        RemoteFolder{"d1", "Tax", std::nullopt, "acc", std::nullopt, std::nullopt, "u2", false}};
    expected.server_time = "2024-05-01T10:00:00Z";
    expected.has_more = true;
    expected.cursor = "c\xC3\xA9+/=";
    expected.contacts = std::vector<RemoteContact>{{"ct1", "F", "L", "business", "B"}};
    expected.companies = std::vector<RemoteCompany>{{"co1", "Acme"}};
    expected.reset_required = true;
    EXPECT_EQ(r->data, expected);
}

TEST(ApiRecords, OptionalListsAndFieldsAreAbsentWhenMissingOrNull) {
    auto missing = read_api_record<ChangesResponse>(
        R"({"files":[],"folders":[],"serverTime":"t","hasMore":false})");
    ASSERT_TRUE(missing);
    // EXPECT_FALSE on an optional asks whether it holds a value, so a list that came back present
    // but empty would fail here.
    EXPECT_FALSE(missing->contacts);
    EXPECT_FALSE(missing->companies);
    EXPECT_FALSE(missing->cursor);
    EXPECT_FALSE(missing->reset_required);

    // The same body with explicit nulls: for these optional keys null must read like a missing
    // key, not as a type error.
    auto nulls = read_api_record<ChangesResponse>(
        R"({"files":[],"folders":[],"serverTime":"t","hasMore":false,"contacts":null,)"
        R"("companies":null,"cursor":null,"resetRequired":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->contacts);
    EXPECT_FALSE(nulls->companies);

    // The same rule one level deeper, for fields of a record inside a list.
    auto file = read_api_record<ApiResponse<ChangesResponse>>(
        changes_with_file(R"(,"size":null,"isDeleted":null,"folderId":null)"));
    ASSERT_TRUE(file) << file.error().description;
    EXPECT_FALSE(file->data.files[0].size);
    EXPECT_FALSE(file->data.files[0].is_deleted);
    EXPECT_FALSE(file->data.files[0].folder_id);
}

// Sizes are spliced in as raw JSON tokens, so the spelling counts as well as the value: 1e3 and
// 1024.0 are whole numbers, yet refused because they are written in floating-point form.
TEST(ApiRecords, IntegerFieldsTakeOnlyWholeNumbersInRange) {
    struct Case {
        std::string size;
        std::optional<std::int64_t> expected;  // nullopt: refused
    };
    // The limits come in pairs: the last signed 64-bit value at either end is read, and the next
    // one beyond is refused rather than wrapped or clamped.
    const Case cases[] = {
        {"0", 0},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1024.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E+3", std::nullopt},
        {"1.5", std::nullopt},
        {"\"1024\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto r =
            read_api_record<ApiResponse<ChangesResponse>>(changes_with_file(",\"size\":" + c.size));
        if (c.expected) {
            // ASSERT_TRUE leaves the whole test function, so a failure here also skips the
            // remaining cases; the EXPECT checks let the loop go on.
            ASSERT_TRUE(r) << r.error().description;
            EXPECT_EQ(r->data.files[0].size, c.expected);
        } else {
            EXPECT_FALSE(r);
        }
    }

    struct PageCase {
        std::string body;
        std::optional<ContactsPage> expected;
    };
    // total has to fit 32 unsigned bits: 4294967295 is read and 4294967296 refused. A missing
    // pages reads as 0, but a null one is refused, so it has a default without being optional in
    // the sense of the fields above.
    const PageCase pages[] = {
        {R"({"contacts":[],"total":4294967295,"page":1})", ContactsPage{{}, 4294967295u, 1, 0}},
        {R"({"contacts":[],"total":3,"page":1,"pages":7})", ContactsPage{{}, 3, 1, 7}},
        {R"({"contacts":[],"total":4294967296,"page":1})", std::nullopt},
        {R"({"contacts":[],"total":3,"page":-1})", std::nullopt},
        {R"({"contacts":[],"total":3,"page":1.0})", std::nullopt},
        {R"({"contacts":[],"total":3,"page":1,"pages":null})", std::nullopt},
        {R"({"contacts":null,"total":3,"page":1})", std::nullopt},
    };
    for (const auto& c : pages) {
        SCOPED_TRACE(c.body);
        auto r = read_api_record<ContactsPage>(c.body);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().description;
            EXPECT_EQ(*r, *c.expected);
        } else {
            EXPECT_FALSE(r);
        }
    }
}

// Pins the exact message for each kind of refusal, so a change in wording or in which fault is
// reported first shows up here. For example, "{}" lacks both `_id` and `account`, and `_id` is the
// one named.
TEST(ApiRecords, RefusedBodiesNameTheReason) {
    struct Case {
        const char* name;
        // The record type is a template argument that differs from row to row; wrapping each call
        // in a function lets one loop run them all.
        std::function<std::string()> read;
        std::string expected;  // exact description, or "*" for any failure
    };
    const Case cases[] = {
        {"files missing",
         [] {
             return read_error<ChangesResponse>(
                 R"({"folders":[],"serverTime":"t","hasMore":true})");
         },
         "missing field `files`"},
        {"first missing key in table order",
         [] { return read_error<RemoteFile>(R"({"updatedAt":"u","name":"n","_id":"x"})"); },
         "missing field `account`"},
        {"empty object", [] { return read_error<RemoteFile>("{}"); }, "missing field `_id`"},
        {"RemoteContact with only _id", [] { return read_error<RemoteContact>(R"({"_id":"c"})"); },
         "missing field `firstName`"},
        {"duplicate _id",
         [] { return read_error<CreatedFolder>(R"({"_id":"a","name":"n","_id":"b"})"); },
         "duplicate field `_id`"},
        {"duplicate inside a list fails the whole body",
         [] {
             // kFile already has a name, so this adds a second one. The message names only the
             // key, with no path to the list element.
             return read_error<ApiResponse<ChangesResponse>>(
                 changes_with_file(R"(,"name":"again")"));
         },
         "duplicate field `name`"},
        {"files null",
         [] {
             // Null is fine for an optional list such as contacts, but files is required: its null
             // counts as a wrong type, not as a missing field.
             return read_error<ChangesResponse>(
                 R"({"files":null,"folders":[],"serverTime":"t","hasMore":true})");
         },
         "invalid type: null, expected a sequence"},
        {"null data of the REST envelope",
         [] { return read_error<ApiResponse<DownloadUrlData>>(R"({"data":null})"); },
         "invalid type: null, expected struct DownloadUrlData"},
        {"null data of a list payload",
         [] { return read_error<ApiResponse<std::vector<AcquireLockData>>>(R"({"data":null})"); },
         "invalid type: null, expected a sequence"},
        {"envelope without data", [] { return read_error<ApiResponse<UrlData>>(R"({"url":"u"})"); },
         "missing field `data`"},
        {"isDeleted as text",
         [] {
             // Text is not converted to a boolean, even when it spells one.
             return read_error<ApiResponse<ChangesResponse>>(
                 changes_with_file(R"(,"isDeleted":"true")"));
         },
         "invalid type: string \"true\", expected a boolean"},
        {"size with a fraction fails the whole answer",
         [] {
             // The bad number sits in one file, yet no part of the answer is returned. The message
             // shows it as 1024.0, with the fraction that caused the refusal.
             return read_error<ApiResponse<ChangesResponse>>(
                 changes_with_file(R"(,"size":1024.0)"));
         },
         "invalid type: floating point `1024.0`, expected i64"},
        {"two values in a row", [] { return read_error<UrlData>(R"({"url":"a"} {"url":"b"})"); },
         "*"},
        {"text after the value", [] { return read_error<UrlData>(R"({"url":"a"}x)"); }, "*"},
        {"empty body", [] { return read_error<UrlData>(""); }, "*"},
        {"not a record", [] { return read_error<UrlData>(R"("u")"); },
         "invalid type: string \"u\", expected struct UrlData"},
        {"record written as an array", [] { return read_error<CreatedFolder>(R"(["a","b"])"); },
         "invalid type: sequence, expected struct CreatedFolder"},
        {"unknown value must still be JSON",
         [] { return read_error<UrlData>(R"({"url":"a","x":[1,}])"); }, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = c.read();
        if (c.expected == "*") {
            // Rows marked "*" check only that some error text comes back, which leaves the wording
            // of those errors free to change.
            EXPECT_FALSE(error.empty());
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }
}

TEST(ApiRecords, ContactNeedsOnlyItsId) {
    // One name is null and the other fields are missing, and the read still succeeds.
    // RemoteContact is stricter: the table above shows it refusing a body with only _id.
    auto contact = read_api_record<Contact>(R"({"_id":"c1","firstName":null})");
    ASSERT_TRUE(contact);
    // The outer parentheses keep the commas of the braced list from being taken as separate macro
    // arguments.
    EXPECT_EQ(*contact, (Contact{"c1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// StrictJson reads a document without a fixed record type, so its values are looked up by key
// afterwards.
TEST(ApiRecords, WholeDocumentKeepsEveryValue) {
    auto doc = read_api_record<StrictJson>(R"({"data":{"uploadUrl":"u","n":1.5}})");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["data"]["uploadUrl"], "u");
    EXPECT_FALSE(read_api_record<StrictJson>(""));
    // Repeated keys are refused here too, just as in the typed records, instead of one value
    // silently replacing the other.
    EXPECT_FALSE(read_api_record<StrictJson>(R"({"a":1,"a":2})"));
}

}  // namespace
}  // namespace quorvy
