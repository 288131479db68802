#pragma once
// Answer helpers and the request-body reader that the endpoint families share.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvy::dev_service {

// {"status":"success","data":...} with the given status.
void send_data(httplib::Response& res, const nlohmann::ordered_json& data, int status = 200);
// {"status":"success","message":...,"data":...}: the sign-in form of the envelope.
void send_sign_in_data(httplib::Response& res, std::string_view message,
                       const nlohmann::ordered_json& data);
// {"status":"error","message":...,"error":{"type":...,"message":...}}.
void send_error(httplib::Response& res, int status, std::string_view type,
                std::string_view message);
// An object-store error document (XML, as the storage host answers).
void send_storage_error(httplib::Response& res, int status, std::string_view code,
                        std::string_view message);

// Reads a JSON object body key by key and keeps the first problem. Getters answer an empty value
// after a problem, so a handler reads everything and then checks `ok` once.
class BodyReader {
  public:
    // An empty body counts as {}.
    explicit BodyReader(const httplib::Request& req);

    std::string required_text(const std::string& key);
    std::optional<std::string> optional_text(const std::string& key);
    std::int64_t required_size(const std::string& key);
    bool has(const std::string& key) const;
    const nlohmann::json& json() const { return body_; }

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }
    // Sends 400 with the problem when there is one; answers whether it did.
    bool reject_if_bad(httplib::Response& res) const;

  private:
    void fail(std::string message);

    nlohmann::json body_;
    std::optional<std::string> error_;
};

// Percent-encodes everything but the unreserved characters.
std::string url_encode(std::string_view text);
std::string html_escape(std::string_view text);

}  // namespace quorvy::dev_service
