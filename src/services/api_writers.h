#pragma once
// The few records the program writes as JSON, and the rule for request bodies.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "services/api_types.h"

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

// Request bodies leave out a key that has no value; they never send it as null.
template <class T>
void put_when_known(nlohmann::json& body, std::string_view key, const std::optional<T>& value) {
    if (value) body[std::string(key)] = *value;
}

}  // namespace quorvy
