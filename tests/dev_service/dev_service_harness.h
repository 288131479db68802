/*
 * Gives each test its own running service, loaded with the sample data, and an HTTP client
 * connected to it. SetUp starts the service with the options the fixture chooses, connects the
 * client and signs alice in without the web form. Requests then go from call, which adds the
 * version prefix and credentials, through send, which picks the HTTP verb, to to_answer, which
 * flattens the result. Tests can also act on the service object directly, for instance to move its
 * clock.
 */
#pragma once
// A dev service started in-process on a free port, with an HTTP client and request helpers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "dev_service/dev_service.h"
#include "test_support/dev_service_support.h"

namespace quorvy::dev_service::testing {

using nlohmann::json;

// Status 0 means that no HTTP response arrived at all.
struct Answer {
    int status = 0;
    json body;  // null when the body is not JSON
    std::string text;
    httplib::Headers headers;
};

class DevServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use service,
        // client and alice unchecked.
        ASSERT_TRUE(test::start_dev_service(service, test::sample_data(), options()));
        client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
        auto tokens = service->sign_in_directly("user-alice");
        ASSERT_TRUE(tokens);
        alice = *tokens;
    }

    // Called from SetUp, not from a constructor, so a derived fixture's override takes effect.
    virtual Options options() { return Options{}; }

    static Answer to_answer(const httplib::Result& result) {
        Answer answer;
        if (!result) return answer;
        answer.status = result->status;
        answer.text = result->body;
        answer.headers = result->headers;
        // With exceptions turned off, bad JSON yields a discarded value, which the next line turns
        // into a plain null.
        answer.body = json::parse(result->body, nullptr, false);
        if (answer.body.is_discarded()) answer.body = nullptr;
        return answer;
    }

    // A desktop API call: "/v2" + path, the client header and, when given, the bearer token.
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                const json& body = nullptr) {
        httplib::Headers headers{{"x-desktop-secret", kTestDesktopSecret}};
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return send(method, "/v2" + path, headers, body);
    }

    Answer send(const std::string& method, const std::string& target,
                const httplib::Headers& headers, const json& body = nullptr) {
        // A null body is sent as empty text, while json::object() is sent as "{}". GET and DELETE
        // ignore the body.
        std::string text = body.is_null() ? "" : body.dump();
        if (method == "GET") return to_answer(client->Get(target, headers));
        if (method == "POST")
            return to_answer(client->Post(target, headers, text, "application/json"));
        if (method == "PATCH")
            return to_answer(client->Patch(target, headers, text, "application/json"));
        if (method == "DELETE") return to_answer(client->Delete(target, headers));
        ADD_FAILURE() << "unsupported method " << method;
        return {};
    }

    // Path and query of an address this service handed out.
    std::string local_target(const std::string& url) {
        auto prefix = service->origin();
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        return url.substr(prefix.size());
    }

    // Declared before client, so it is destroyed after it and the client never outlives its
    // server.
    std::unique_ptr<DevService> service;
    std::unique_ptr<httplib::Client> client;
    TokenPair alice;
};

}  // namespace quorvy::dev_service::testing
