/*
 * Builds the JSON for the signed-in user and for contacts, and reads the stored user back through
 * the strict readers. The objects are ordered_json, which keeps insertion order, so the order of
 * the assignments is the order of the keys in the output.
 */
#include "services/api_writers.h"

#include "services/api_readers.h"

namespace quorvy {
namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
    // Only an absent value becomes null; an empty string stays "".
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

AuthUserInfo make_auth_user_info(const ApiUser& user, const ApiAccount& account) {
    return AuthUserInfo{user.id, user.email, user.name.value_or(""), account.id, account.name};
}

nlohmann::ordered_json auth_user_info_json(const AuthUserInfo& user) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = user.id;
    j["email"] = user.email;
    j["name"] = user.name;
    j["account_id"] = user.account_id;
    j["account_name"] = user.account_name;
    return j;
}

nlohmann::ordered_json auth_user_info_json(const std::optional<AuthUserInfo>& user) {
    // Dereferencing selects the overload for a plain AuthUserInfo, so this does not call itself.
    return user ? auth_user_info_json(*user) : nlohmann::ordered_json(nullptr);
}

std::string write_auth_user_info(const AuthUserInfo& user) {
    // dump() without indent is compact and escapes exactly the control characters (\b \t \n \f
    // \r, else \u00xx in lower case); "replace" keeps a stray invalid byte from throwing.
    return auth_user_info_json(user).dump(-1, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<AuthUserInfo> parse_auth_user_info(std::string_view text) {
    auto user = read_api_record<AuthUserInfo>(text);
    // Empty text, broken JSON and a missing key such as account_id all end here, and the reader's
    // description is dropped.
    if (!user) return std::nullopt;
    return *user;
}

nlohmann::ordered_json contact_json(const Contact& contact) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["_id"] = contact.id;
    j["firstName"] = text_or_null(contact.first_name);
    j["lastName"] = text_or_null(contact.last_name);
    j["businessName"] = text_or_null(contact.business_name);
    j["type"] = text_or_null(contact.type);
    return j;
}

}  // namespace quorvy
