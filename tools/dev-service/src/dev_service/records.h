#pragma once
// The JSON records the service answers with, keys in the service's order. Absent optional values
// are left out.
#include <nlohmann/json.hpp>

#include "dev_service/store.h"

namespace quorvy::dev_service {

using ordered_json = nlohmann::ordered_json;

ordered_json file_record(const File& file, const std::string& account_id);
ordered_json folder_record(const Folder& folder, const std::string& account_id);
// The sync feed's form: first and last name always present.
ordered_json remote_contact_record(const Contact& contact);
ordered_json company_record(const Company& company);
// The contact list's form.
ordered_json contact_record(const Contact& contact);
ordered_json contact_record(const Company& company);
ordered_json user_record(const User& user);
ordered_json account_record(const Account& account);
// The lock record; `holder` names the lock's user.
ordered_json lock_record(const Lock& lock, const User* holder);
// A lock's status for `viewer`: only the holder sees its clientId.
ordered_json lock_status_record(const std::string& file_id, const Lock* lock, const User* holder,
                                const std::string& viewer_id);

// Everything in the store, deleted records included, for tests and the admin endpoint.
nlohmann::json state_record(Store& store, TimePoint now);

}  // namespace quorvy::dev_service
