// The request pipeline: headers per operation, the mapping of statuses and unreadable answers to
// ApiError, and what reaches the log.
#include <gtest/gtest.h>

#include <functional>

#include "keyring/log_capture.h"
#include "rest/rest_support.h"
#include "services/api_client.h"
#include "services/api_readers.h"
#include "services/auth_service.h"
#include "services/body_text.h"

namespace quorvy::rest_test {
namespace {

using nlohmann::json;
using Kind = ApiError::Kind;

// Each test talks to its own scripted service and its own in-memory token store. The store is
// shared with the clients, so a token put there by a test is found by a client that has none set.
// Answers are registered under the full path with `/v2`, while client calls leave it out because
// it is part of the base address.
class ApiClientTest : public ::testing::Test {
  protected:
    // The timeout is a parameter so that tests with answers that come late or stay incomplete need
    // not sit out the default five seconds.
    ApiClient make_client(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto options = client_options(service.base_url(), store);
        options.request_timeout = timeout;
        return ApiClient(options);
    }

    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    ScriptedService service;
};

// One scripted answer and the error it must become. An empty text means the exact wording is not
// compared.
struct StatusCase {
    const char* name;
    Answer answer;
    Kind kind;
    std::string text;
};

TEST_F(ApiClientTest, MapsEveryFailingAnswerToItsError) {
    // The status picks the kind: an unreadable 2xx is InvalidResponse, 403 and 404 have kinds of
    // their own, the other 4xx here are Rejected with their number, and 5xx as well as 304 are
    // Server. The text comes from the body where it can. A message inside `error` wins over the
    // outer one, so the 409 envelope gives "File is locked by Bob" and not "outer". Markup is
    // replaced by the status's reason phrase, line breaks and tabs shrink to one space, and long
    // text is cut with an ellipsis.
    const StatusCase cases[] = {
        {"empty 2xx body", {200, ""}, Kind::InvalidResponse, "Invalid response: empty body"},
        {"2xx without data",
         {200, R"({"status":"success"})"},
         Kind::InvalidResponse,
         "Invalid response: missing field `data`"},
        {"2xx not JSON",
         {200, "<html>"},
         Kind::InvalidResponse,
         "Invalid response: not valid JSON at byte 1"},
        {"2xx JSON cut short",
         {200, R"({"data":{)"},
         Kind::InvalidResponse,
         "Invalid response: the JSON text ends too early"},
        {"400", {400, R"({"error":"bad"})"}, Kind::Rejected, "Rejected (400): bad"},
        {"the service's error envelope",
         {409, R"({"status":"error","message":"outer","error":{"type":"Locked",)"
               R"("message":"File is locked by Bob"}})"},
         Kind::Rejected,
         "Rejected (409): File is locked by Bob"},
        {"JSON without a message",
         {422, R"({"field":"name"})"},
         Kind::Rejected,
         R"(Rejected (422): {"field":"name"})"},
        {"an HTML page",
         {502, "<html><body><h1>502 Bad Gateway</h1><hr>nginx</body></html>", "text/html"},
         Kind::Server,
         "Server error: Bad Gateway"},
        {"markup without its type",
         {500, "\n  <?xml version=\"1.0\"?><Error>Internal</Error>", "text/plain"},
         Kind::Server,
         "Server error: Internal Server Error"},
        {"lines become one",
         {500, "line one\r\n\tline two\n", "text/plain"},
         Kind::Server,
         "Server error: line one line two"},
        {"10 MB body",
         {413, std::string(10 * 1024 * 1024, 'x'), "text/plain"},
         Kind::Rejected,
         "Rejected (413): " + std::string(kReadableAnswerBytes, 'x') + "…"},
        {"409", {409, "locked by Bob"}, Kind::Rejected, "Rejected (409): locked by Bob"},
        {"403", {403, "no"}, Kind::Forbidden, "Forbidden"},
        {"404", {404, "gone"}, Kind::NotFound, "Not found"},
        {"500", {500, "boom"}, Kind::Server, "Server error: boom"},
        {"503", {503, "busy"}, Kind::Server, "Server error: busy"},
        {"3xx is not a client error", {304, ""}, Kind::Server, "Server error: "},
        {"latin-1 body is decoded",
         {422, "caf\xe9", "text/plain; charset=ISO-8859-1"},
         Kind::Rejected,
         "Rejected (422): caf\xc3\xa9"},
        {"invalid UTF-8 is replaced", {500, "a\xff"}, Kind::Server, "Server error: a\xef\xbf\xbd"},
        {"2xx body cut off",
         {200, R"({"data":{"released":true}})", "application/json", {}, true},
         Kind::InvalidResponse,
         ""},
        {"5xx body cut off",
         {500, "long error text", "text/plain", {}, true},
         Kind::Server,
         "Server error: Unknown error"},
    };
    ASSERT_TRUE(store->set(kApplicationId, kAccessTokenUser, "token-1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.on("GET", "/v2/desktop/locks", c.answer);
        // A new client for each case, with a short limit so that a body which never completes
        // cannot hold the loop for long.
        ApiClient client = make_client(std::chrono::milliseconds(500));
        // Read as an envelope so that valid JSON without `data` fails too; read as StrictJson,
        // such a body would pass.
        auto typed = client.api_get<ApiResponse<ReleaseLockData>>("/desktop/locks");
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error().kind(), c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(typed.error().to_string(), c.text);
        }
        // The JSON library starts its own messages with this prefix, so finding it would mean that
        // raw parser text had reached the user.
        EXPECT_EQ(typed.error().to_string().find("json.exception"), std::string::npos);
        if (c.kind == Kind::InvalidResponse) {
            // rfind with position 0 matches only at the start, which makes this a prefix check. It
            // also covers the cut-off 2xx body, whose full text is not compared.
            EXPECT_EQ(typed.error().to_string().rfind("Invalid response: ", 0), 0u);
        }
    }
}

// The page gets a short text; the log keeps what was read of the body, and no more is read than
// the bounds allow.
TEST_F(ApiClientTest, LongAnswersAreReadUpToABound) {
    // Without a stored token the client would log warnings of its own, and the check for exactly
    // one log line below would fail.
    ASSERT_TRUE(store->set(kApplicationId, kAccessTokenUser, "token-1"));
    service.on("GET", "/v2/desktop/x", Answer{500, std::string(10 * 1024 * 1024, 'y')});
    testing::LogCapture logs;
    ApiClient client = make_client();
    auto failed = client.api_get<StrictJson>("/desktop/x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "Server error: " + std::string(kReadableAnswerBytes, 'y') + "…");
    ASSERT_EQ(logs.lines().size(), 1u);
    const std::string line = logs.lines()[0].text;
    // The log keeps far more than the page gets, but still only the first 16 * 1024 = 16384 bytes
    // of the 10 MB body, followed by a note that the rest was left unread.
    EXPECT_NE(line.find("— body: " + std::string(16 * 1024, 'y') + " [cut: the rest was not read]"),
              std::string::npos);
    // 17 * 1024 = 17408 leaves 1024 bytes for everything in the line besides the kept body.
    EXPECT_LT(line.size(), 17 * 1024u);

    // A successful answer past the client's bound cannot be read.
    service.on("GET", "/v2/desktop/x",
               Answer{200, R"({"data":")" + std::string(2048, 'z') + R"("})"});
    // The body is valid JSON of 9 + 2048 + 2 = 2059 bytes, so only the limit of 1024 can make it
    // fail.
    auto options = client_options(service.base_url(), store);
    options.max_answer_bytes = 1024;
    ApiClient small(options);
    auto too_large = small.api_get<StrictJson>("/desktop/x");
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(),
              "Invalid response: The answer is larger than 1024 bytes");
}

// JSON carries only valid UTF-8, and a Linux file name may be any bytes: such a body is refused
// with an error value before anything is sent, whichever operation sends it.
TEST_F(ApiClientTest, BodiesJsonCannotCarryAreRefusedBeforeSending) {
    using Operation = std::function<Result<StrictJson, ApiError>(ApiClient&, const json&)>;
    // Wrapped into one signature so that the loop below can send every body through every
    // operation: 4 * 5 = 20 combinations.
    const std::pair<const char*, Operation> operations[] = {
        {"post",
         [](ApiClient& c, const json& b) { return c.api_post<StrictJson>("/desktop/x", b); }},
        {"patch",
         [](ApiClient& c, const json& b) { return c.api_patch<StrictJson>("/desktop/x", b); }},
        {"post without auth",
         [](ApiClient& c, const json& b) {
             return c.api_post_no_auth<StrictJson>("/desktop/x", b);
         }},
        {"post without retry",
         [](ApiClient& c, const json& b) { return c.api_post_no_retry("/desktop/x", b); }},
    };
    // In turn: a byte that UTF-8 never uses, a lead byte without its follower, an encoded
    // surrogate, a bad key, and an overlong zero as the whole body. The reason names the place by
    // its path, with indexes from zero, so `files[1].name` is the second file. A bad key is
    // reported without a path, and a bare string is called `the body`.
    const std::pair<json, std::string> bodies[] = {
        {json{{"name", "report\xff.pdf"}}, "the text at `name` is not valid UTF-8"},
        {json{{"files", {{{"name", "ok"}}, {{"name", "cut\xc3"}}}}},
         "the text at `files[1].name` is not valid UTF-8"},
        {json{{"parent", {{"path", "surrogate \xed\xa0\x80"}}}},
         "the text at `parent.path` is not valid UTF-8"},
        {json{{"bad\xfe", 1}}, "a key in the body is not valid UTF-8"},
        {json("\xc0\x80"), "the text at the body is not valid UTF-8"},
    };
    ApiClient client = make_client();
    client.set_access_token("t");
    testing::LogCapture logs;
    for (const auto& [operation, send] : operations) {
        for (const auto& [body, reason] : bodies) {
            SCOPED_TRACE(std::string(operation) + ": " + reason);
            auto answer = send(client, body);
            ASSERT_FALSE(answer);
            // A kind of its own, so a caller can tell a body that was never sent from a request
            // the service rejected with a 4xx status.
            EXPECT_EQ(answer.error().kind(), Kind::InvalidRequest);
            EXPECT_EQ(answer.error().to_string(), "Invalid request: " + reason);
            EXPECT_TRUE(
                logs.contains(spdlog::level::err, "Request to /desktop/x not sent: " + reason));
        }
    }
    // The service saw none of the twenty attempts, which shows that the check runs ahead of the
    // sending and not after it.
    EXPECT_TRUE(service.received().empty());

    // The same names as valid UTF-8 go out unchanged.
    service.on("POST", "/v2/desktop/x", Answer{200, "{}"});
    // ordered_json keeps `name` before `a`, where plain json would sort the keys. The comparison
    // below therefore also shows that the client sends the fields in the order given.
    nlohmann::ordered_json valid{{"name", "caf\xc3\xa9 \xf0\x9f\x93\x84.pdf"}, {"a", 1}};
    ASSERT_TRUE(client.api_post<StrictJson>("/desktop/x", valid));
    EXPECT_EQ(service.received().back().body, valid.dump());
}

// A transport failure passed on by the sign-in service reads "Network error: " once.
TEST_F(ApiClientTest, TransportFailureOfTheSignInSaysNetworkErrorOnce) {
    // Nothing is expected to listen on port 1 of the local machine, so the connection fails
    // without any request reaching a service.
    AuthService auth(client_options("http://127.0.0.1:1/v2", store));
    auto exchanged = auth.exchange_code_for_tokens("code", "verifier");
    ASSERT_FALSE(exchanged);
    const std::string text = exchanged.error().to_string();
    EXPECT_EQ(text.rfind("Network error: ", 0), 0u) << text;
    // The sign-in service wraps the client's error in its own. Adding the prefix at both levels
    // would produce this doubled text.
    EXPECT_EQ(text.find("Network error: Network error"), std::string::npos) << text;
    // Something must follow the prefix, so the cause of the failure is not lost on the way.
    EXPECT_GT(text.size(), std::string("Network error: ").size());
}

TEST_F(ApiClientTest, ReadsEnvelopesAndWholeDocuments) {
    service.on("GET", "/v2/desktop/locks",
               Answer{200, R"({"data":{"released":true},"status":"success","extra":[1]})"});
    ApiClient client = make_client();
    client.set_access_token("token-1");
    // `status` and `extra` are not part of what the typed read looks for; unknown fields must not
    // make it fail.
    auto typed = client.api_get<ApiResponse<ReleaseLockData>>("/desktop/locks");
    ASSERT_TRUE(typed) << typed.error().to_string();
    EXPECT_TRUE(typed->data.released);
    auto whole = client.api_get<StrictJson>("/desktop/locks");
    ASSERT_TRUE(whole);
    EXPECT_EQ((*whole)["extra"], StrictJson::array({1}));

    // Registering the same method and path again replaces the earlier answer. An empty body is no
    // JSON document, so even the untyped read refuses it.
    service.on("GET", "/v2/desktop/locks", Answer{200, ""});
    auto empty = client.api_get<StrictJson>("/desktop/locks");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), Kind::InvalidResponse);
}

TEST_F(ApiClientTest, TransportFailuresAreNetworkErrors) {
    ApiClientOptions options = client_options("http://127.0.0.1:1/v2", store);
    ApiClient refused(options);
    auto answer = refused.api_get<StrictJson>("/desktop/locks");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), Kind::Network);

    // The status never arrives within the limit.
    service.on("GET", "/v2/desktop/locks",
               Answer{200, "{}", "application/json", std::chrono::milliseconds(1500)});
    // The answer takes 1500 ms and the client waits 300, so the call ends by its own limit.
    ApiClient slow = make_client(std::chrono::milliseconds(300));
    slow.set_access_token("t");
    auto late = slow.api_get<StrictJson>("/desktop/locks");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::Network);

    // Addresses the policy refuses never leave the program.
    ApiClient file_scheme(client_options("file:///etc/passwd#", store));
    // The address ends in `#`, so a path joined to it would become a fragment and the file name
    // would stay intact. The refusal is reported with the same kind as a failed connection.
    auto local = file_scheme.api_get<StrictJson>("");
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind(), Kind::Network);
}

TEST_F(ApiClientTest, HeadersPerOperation) {
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) {
        service.on(method, "/v2/desktop/x", Answer{200, R"({"data":{}})"});
    }
    // This answer has no `data`, and the call to it below still has to succeed: the sign-in
    // service's ApiResponse accepts that, while the envelope used for locks reports a missing
    // field.
    service.on("POST", "/v2/desktop/auth/token", Answer{200, R"({"status":"success"})"});
    service.on("POST", "/v2/desktop/auth/signout", Answer{200, "{}"});
    ApiClient client = make_client();
    client.set_access_token("access-A");
    const json body = {{"k", "v"}};
    ASSERT_TRUE(client.api_get<StrictJson>("/desktop/x"));
    ASSERT_TRUE(client.api_post<StrictJson>("/desktop/x", body));
    ASSERT_TRUE(client.api_patch<StrictJson>("/desktop/x", body));
    ASSERT_TRUE(client.api_delete<StrictJson>("/desktop/x"));
    ASSERT_TRUE(client.api_post_no_retry("/desktop/auth/signout", json::object()));
    ASSERT_TRUE((client.api_post_no_auth<auth_service::ApiResponse<RefreshData>>(
        "/desktop/auth/token", body)));

    const auto all = service.received();
    // One request for each call above, so nothing was repeated and no refresh slipped in between.
    ASSERT_EQ(all.size(), 6u);
    for (const auto& r : all) {
        SCOPED_TRACE(r.method + " " + r.target);
        EXPECT_EQ(r.header("x-desktop-secret"), kSecret);
        const bool no_auth = r.target == "/v2/desktop/auth/token";
        // The client holds a token during all six calls, so its absence on the token exchange is
        // due to the operation and not to an empty client. The desktop secret goes with every one
        // of them.
        EXPECT_EQ(r.header("authorization"),
                  no_auth ? std::nullopt : std::optional<std::string>("Bearer access-A"));
        const bool has_body = r.method == "POST" || r.method == "PATCH";
        // GET and DELETE carry no body and so must not announce a content type.
        EXPECT_EQ(r.header("content-type"),
                  has_body ? std::optional<std::string>("application/json") : std::nullopt);
        // Sign-out was sent an empty object instead of the shared body, so it is left out of this
        // comparison.
        if (has_body && r.target != "/v2/desktop/auth/signout") {
            EXPECT_EQ(r.body, body.dump());
        }
    }
}

TEST_F(ApiClientTest, TokenIsLoadedFromTheStoreOnceOrTheRequestGoesUnauthenticated) {
    service.on("GET", "/v2/desktop/x", Answer{200, R"({"data":1})"});
    {
        // The inner block ends this capture and this client, so the warnings expected here cannot
        // be counted in the second half.
        testing::LogCapture logs;
        ApiClient client = make_client();
        ASSERT_TRUE(client.api_get<StrictJson>("/desktop/x"));
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "No token in keyring either"));
        EXPECT_TRUE(logs.contains(spdlog::level::warn,
                                  "No access token available — request will be unauthenticated"));
        // A missing token does not stop the request: it goes out with the desktop secret but
        // without an Authorization header.
        EXPECT_EQ(service.received().front().header("authorization"), std::nullopt);
        EXPECT_EQ(service.received().front().header("x-desktop-secret"), kSecret);
    }
    ASSERT_TRUE(store->set(kApplicationId, kAccessTokenUser, "stored-token"));
    testing::LogCapture logs;
    // A new client, so the token put in the store just above has to be loaded by its first
    // request.
    ApiClient client = make_client();
    ASSERT_TRUE(client.api_get<StrictJson>("/desktop/x"));
    ASSERT_TRUE(client.api_get<StrictJson>("/desktop/x"));
    // The loaded token is now held by the client itself, and that copy serves later requests.
    EXPECT_EQ(client.get_access_token(), "stored-token");
    EXPECT_EQ(service.received().back().header("authorization"), "Bearer stored-token");
    // spdlog orders its levels by severity, so this allows debug and info lines but fails on a
    // warning or an error.
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
}

TEST_F(ApiClientTest, FailedStatusIsLoggedOnceWithoutSecrets) {
    // A service that echoes what it was sent must not carry the token into the log.
    service.on("GET", "/v2/desktop/x", [](const Received& r) {
        // Both credentials come back inside the body, so hiding them in the request alone would
        // not be enough; the answer has to be searched as well.
        return Answer{409, "conflict; you sent " + r.header("authorization").value_or("") +
                               " and " + r.header("x-desktop-secret").value_or("")};
    });
    service.on("POST", "/v2/desktop/auth/token", [](const Received& r) {
        return Answer{400, R"({"error":{"type":"InvalidGrant"},"echo":)" + r.body + "}"};
    });
    testing::LogCapture logs;
    ApiClient client = make_client();
    client.set_access_token("secret-access-token");
    auto answer = client.api_get<StrictJson>("/desktop/x");
    ASSERT_FALSE(answer);
    // The user's text is redacted like the log. Only the values are replaced, so the word `Bearer`
    // stays readable.
    EXPECT_EQ(answer.error().to_string(),
              "Rejected (409): conflict; you sent Bearer [redacted] and [redacted]");
    auto exchange = client.api_post_no_auth<StrictJson>(
        "/desktop/auth/token", json{{"code", "the-code-123"}, {"codeVerifier", "verifier-xyz"}});
    ASSERT_FALSE(exchange);
    EXPECT_EQ(exchange.error().kind(), Kind::Rejected);
    // This answer repeats the request body, including the sign-in code. The error's own log text
    // must leave it out too, since a caller may log the error later.
    EXPECT_EQ(exchange.error().log_text().find("the-code-123"), std::string::npos);

    const auto lines = logs.lines();
    int errors = 0;
    // Lines of every level are searched, because a secret in a debug line would be just as much of
    // a leak.
    for (const auto& line : lines) {
        EXPECT_EQ(line.text.find("secret-access-token"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(kSecret), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("the-code-123"), std::string::npos) << line.text;
        if (line.level == spdlog::level::err) ++errors;
    }
    // One error line for each of the two failed requests.
    EXPECT_EQ(errors, 2);
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "API " + service.base_url() +
                                  "/desktop/x returned 409 Conflict — body: conflict; you sent "
                                  "Bearer [redacted] and [redacted]"));
}

TEST_F(ApiClientTest, NoRetryAndNoAuthAnswer401WithoutRefresh) {
    service.on("POST", "/v2/desktop/auth/signout", Answer{401, "expired"});
    service.on("POST", "/v2/desktop/auth/token", Answer{401, "bad client"});
    service.on("POST", "/v2/desktop/auth/refresh", Answer{200, refreshed_body("new")});
    // With a refresh token stored and a refresh answer ready, a refresh would succeed if it were
    // tried. Its absence below is therefore the operations' own choice.
    ASSERT_TRUE(store->set(kApplicationId, kRefreshTokenUser, "refresh-1"));
    testing::LogCapture logs;
    ApiClient client = make_client();
    // Setting a token keeps the client from looking in the store and logging warnings, which the
    // check for an empty log relies on.
    client.set_access_token("old");

    auto signout = client.api_post_no_retry("/desktop/auth/signout", json::object());
    ASSERT_FALSE(signout);
    EXPECT_EQ(signout.error().kind(), Kind::Unauthorized);
    // A 401 from the operation without retry is handed back without a log line, while the same
    // status from the operation without auth is logged once, as the next check shows.
    EXPECT_TRUE(logs.lines().empty());

    auto token = client.api_post_no_auth<StrictJson>("/desktop/auth/token", json::object());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), Kind::Unauthorized);
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(service.received("POST", "/v2/desktop/auth/refresh").empty());

    service.on("POST", "/v2/desktop/auth/signout", Answer{500, "down"});
    auto failed = client.api_post_no_retry("/desktop/auth/signout", json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Server);
    // Only the 401 is passed over in silence: the 500 adds a second line to the one left by the
    // token call.
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(ApiClientTest, CallDeadlineBoundsTheRequest) {
    service.on("POST", "/v2/desktop/sync/heartbeat",
               Answer{200, "{}", "application/json", std::chrono::milliseconds(1500)});
    ApiClient client = make_client();
    client.set_access_token("t");
    CallOptions call;
    // An absolute point in time, not a duration. The client's own limit is still five seconds
    // here, so the nearer of the two has to win.
    call.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.api_post<StrictJson>("/desktop/sync/heartbeat", json::object(), call);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), Kind::Network);
    // 1200 ms lies between the 300 ms deadline and the 1500 ms answer. Staying below it shows that
    // the call was ended by the deadline, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace quorvy::rest_test
