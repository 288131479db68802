#pragma once
// The few records the program writes as JSON, and the rule for request bodies.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "services/api_types.h"
#include "utils/result.h"
#include "utils/utf8.h"

namespace quorvy {

// The signed-in user made from a token answer: the user's name, or "" when the service gave none.
AuthUserInfo make_auth_user_info(const ApiUser& user, const ApiAccount& account);

// {id, email, name, account_id, account_name} in this order, every value a string.
nlohmann::ordered_json auth_user_info_json(const AuthUserInfo& user);
// The `user` entry of a command result: the object, or null when there is no user (never {}).
nlohmann::ordered_json auth_user_info_json(const std::optional<AuthUserInfo>& user);
// Compact text (no white space; control characters escaped, other characters as UTF-8), as kept
// in the setting user_info.
std::string write_auth_user_info(const AuthUserInfo& user);
// Reads the setting user_info back; nullopt for any text that is not a complete AuthUserInfo.
std::optional<AuthUserInfo> parse_auth_user_info(std::string_view text);

// A contact as handed to the web interface: the service's keys in order, absent values as null.
nlohmann::ordered_json contact_json(const Contact& contact);

// Where `body` holds a text or a key that is not valid UTF-8 (JSON cannot carry it; a Linux file
// name can be any bytes): "the text at `files[2].name`", "a key in `files[2]`"; none when every
// text is valid.
template <class Json>
std::optional<std::string> find_invalid_text(const Json& body, const std::string& at = {}) {
    const auto where = [&] { return at.empty() ? std::string("the body") : "`" + at + "`"; };
    if (body.is_string()) {
        if (is_valid_utf8(body.template get_ref<const std::string&>())) return std::nullopt;
        return "the text at " + where();
    }
    if (body.is_array()) {
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (auto found = find_invalid_text(body[i], at + "[" + std::to_string(i) + "]")) {
                return found;
            }
        }
    } else if (body.is_object()) {
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (!is_valid_utf8(it.key())) return "a key in " + where();
            const std::string inner = at.empty() ? it.key() : at + "." + it.key();
            if (auto found = find_invalid_text(it.value(), inner)) return found;
        }
    }
    return std::nullopt;
}

// The compact JSON text of a request body, or why it cannot be written ("the text at `name` is
// not valid UTF-8"). Never throws.
template <class Json>
Result<std::string, std::string> write_request_body(const Json& body) {
    if (auto invalid = find_invalid_text(body)) {
        return make_unexpected(*invalid + " is not valid UTF-8");
    }
    // Every text was checked above; "replace" only keeps dump() from ever throwing.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Request bodies leave out a key that has no value; they never send it as null.
template <class T>
void put_when_known(nlohmann::json& body, std::string_view key, const std::optional<T>& value) {
    if (value) body[std::string(key)] = *value;
}

}  // namespace quorvy
