/*
 * Builds the service's JSON and XML answers and reads JSON request bodies. Each sender sets
 * status, body and content type together, so a handler makes one call per answer. BodyReader
 * parses the body once, on construction; its getters then look up keys and report problems through
 * fail, and reject_if_bad turns the stored problem into a 400 by way of send_error. A handler must
 * make that check before it acts on the values it read.
 */
#include "dev_service/http_util.h"

#include <fmt/format.h>

namespace quorvy::dev_service {

using nlohmann::json;
using nlohmann::ordered_json;

void send_data(httplib::Response& res, const ordered_json& data, int status) {
    ordered_json body{{"status", "success"}, {"data", data}};
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_sign_in_data(httplib::Response& res, std::string_view message, const ordered_json& data) {
    ordered_json body{{"status", "success"}, {"message", message}, {"data", data}};
    res.status = 200;
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view type,
                std::string_view message) {
    ordered_json body{{"status", "error"},
                      {"message", message},
                      {"error", ordered_json{{"type", type}, {"message", message}}}};
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_storage_error(httplib::Response& res, int status, std::string_view code,
                        std::string_view message) {
    res.status = status;
    // The five entities that html_escape writes are valid in XML too, so a code or message
    // containing < or & keeps the document well-formed.
    res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code>"
                                "<Message>{}</Message></Error>",
                                html_escape(code), html_escape(message)),
                    "application/xml");
}

BodyReader::BodyReader(const httplib::Request& req) {
    if (req.body.empty()) {
        body_ = json::object();
        return;
    }
    // The false argument turns off exceptions, so malformed text comes back as a discarded value.
    // That case and valid JSON of another kind, such as [1], both leave {} plus an error, which
    // lets the getters search an object in every case.
    body_ = json::parse(req.body, nullptr, false);
    if (body_.is_discarded() || !body_.is_object()) {
        body_ = json::object();
        fail("the body must be a JSON object");
    }
}

std::string BodyReader::required_text(const std::string& key) {
    auto it = body_.find(key);
    // The type test must precede get, which throws when the value is not a string. A missing key,
    // null, a number and "" all give the same error.
    if (it == body_.end() || !it->is_string() || it->get<std::string>().empty()) {
        fail(fmt::format("\"{}\" must be a non-empty text", key));
        return {};
    }
    return it->get<std::string>();
}

std::optional<std::string> BodyReader::optional_text(const std::string& key) {
    auto it = body_.find(key);
    // Null counts as absent, while "" is returned as a present value that callers can give its own
    // meaning.
    if (it == body_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        fail(fmt::format("\"{}\" must be a text", key));
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::int64_t BodyReader::required_size(const std::string& key) {
    auto it = body_.find(key);
    // 12 passes, but 12.0 and "12" do not. An unsigned value above the int64 maximum turns
    // negative in the conversion and is refused by the same test.
    if (it == body_.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
        fail(fmt::format("\"{}\" must be a whole number >= 0", key));
        return 0;
    }
    return it->get<std::int64_t>();
}

bool BodyReader::has(const std::string& key) const {
    // A key whose value is null counts as present here, although optional_text treats it as
    // absent.
    return body_.contains(key);
}

bool BodyReader::reject_if_bad(httplib::Response& res) const {
    if (!error_) return false;
    send_error(res, 400, "ValidationError", *error_);
    return true;
}

void BodyReader::fail(std::string message) {
    if (!error_) error_ = std::move(message);
}

std::string url_encode(std::string_view text) {
    std::string out;
    // Bytes are encoded one at a time, so a space becomes %20 and a two-byte UTF-8 character
    // becomes two escapes. The unsigned type keeps bytes above 127 positive, which the two-digit
    // hex format needs.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    // One pass over the input means that the & of an inserted entity is not escaped again: < gives
    // &lt; and not &amp;lt;.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace quorvy::dev_service
