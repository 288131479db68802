/*
 * Turns store records into the JSON objects that the service sends. Each builder adds keys in the
 * order in which they should appear, which ordered_json preserves, and put_optional skips values
 * that are not set. The lock status is built on top of the plain lock record, and state_record
 * combines the single-record builders into one dump of the store.
 */
#include "dev_service/records.h"

namespace quorvy::dev_service {

namespace {

void put_optional(ordered_json& record, const char* key, const std::optional<std::string>& value) {
    if (value) record[key] = *value;
}

}  // namespace

ordered_json file_record(const File& file, const std::string& account_id) {
    ordered_json record;
    record["_id"] = file.id;
    record["name"] = file.name;
    put_optional(record, "folderId", file.folder_id);
    record["account"] = account_id;
    put_optional(record, "contact", file.contact);
    put_optional(record, "company", file.company);
    // The size is taken from the content on each call, in bytes rather than characters, so it
    // cannot drift from the stored data.
    record["size"] = static_cast<std::int64_t>(file.content.size());
    record["mimeType"] = file.mime_type;
    record["visibility"] = file.visibility;
    record["updatedAt"] = format_time(file.updated_at);
    record["isDeleted"] = file.deleted;
    return record;
}

ordered_json folder_record(const Folder& folder, const std::string& account_id) {
    ordered_json record;
    record["_id"] = folder.id;
    record["name"] = folder.name;
    put_optional(record, "parentId", folder.parent_id);
    record["account"] = account_id;
    put_optional(record, "contact", folder.contact);
    put_optional(record, "company", folder.company);
    record["updatedAt"] = format_time(folder.updated_at);
    record["isDeleted"] = folder.deleted;
    return record;
}

// Missing names are sent as "" here, whereas contact_record leaves the key out. Type and business
// name are optional in both forms.
ordered_json remote_contact_record(const Contact& contact) {
    ordered_json record;
    record["_id"] = contact.id;
    record["firstName"] = contact.first_name.value_or("");
    record["lastName"] = contact.last_name.value_or("");
    put_optional(record, "type", contact.type);
    put_optional(record, "businessName", contact.business_name);
    return record;
}

ordered_json company_record(const Company& company) {
    return ordered_json{{"_id", company.id}, {"name", company.name}};
}

ordered_json contact_record(const Contact& contact) {
    ordered_json record;
    record["_id"] = contact.id;
    put_optional(record, "firstName", contact.first_name);
    put_optional(record, "lastName", contact.last_name);
    put_optional(record, "businessName", contact.business_name);
    put_optional(record, "type", contact.type);
    return record;
}

// Presents a company as an entry of the contact list: its name moves to businessName and the type
// is fixed to "company", so a reader can tell the two kinds apart.
ordered_json contact_record(const Company& company) {
    return ordered_json{{"_id", company.id}, {"businessName", company.name}, {"type", "company"}};
}

// Like every optional key here, an empty name is left out rather than sent empty.
ordered_json user_record(const User& user) {
    ordered_json record{{"_id", user.id}, {"email", user.email}};
    if (!user.name.empty()) record["name"] = user.name;
    return record;
}

ordered_json account_record(const Account& account) {
    return ordered_json{{"_id", account.id}, {"name", account.name}};
}

ordered_json lock_record(const Lock& lock, const User* holder) {
    return ordered_json{{"fileId", lock.file_id},
                        {"lockedBy", lock.user_id},
                        {"lockedByName", holder ? holder->name : lock.user_id},
                        {"lockedAt", format_time(lock.locked_at)},
                        {"expiresAt", format_time(lock.expires_at)},
                        {"clientId", lock.client_id}};
}

// A null lock means the file is not locked, and the answer then has just two keys. Otherwise
// isLocked comes first and the lock's keys follow.
ordered_json lock_status_record(const std::string& file_id, const Lock* lock, const User* holder,
                                const std::string& viewer_id) {
    if (!lock) return ordered_json{{"isLocked", false}, {"fileId", file_id}};
    ordered_json record{{"isLocked", true}};
    // The record needs a name of its own because items() refers to it without owning it; it has to
    // outlive the loop.
    auto held = lock_record(*lock, holder);
    for (auto& [key, value] : held.items()) record[key] = value;
    // If u1 holds the lock, a request by u2 gets the holder and times but no clientId.
    if (lock->user_id != viewer_id) record.erase("clientId");
    return record;
}

nlohmann::json state_record(Store& store, TimePoint now) {
    ordered_json state{{"account", account_record(store.account)}};
    // Each array is filled before the next key is added. ordered_json keeps its members in a
    // vector, so a new key can move the earlier ones and leave a reference such as users dangling.
    auto& users = state["users"] = ordered_json::array();
    for (const auto& user : store.users) users.push_back(user_record(user));
    auto& contacts = state["contacts"] = ordered_json::array();
    for (const auto& contact : store.contacts) contacts.push_back(contact_record(contact));
    auto& companies = state["companies"] = ordered_json::array();
    for (const auto& company : store.companies) companies.push_back(company_record(company));
    auto& folders = state["folders"] = ordered_json::array();
    for (const auto& folder : store.folders)
        folders.push_back(folder_record(folder, store.account.id));
    auto& files = state["files"] = ordered_json::array();
    for (const auto& file : store.files) files.push_back(file_record(file, store.account.id));
    auto& locks = state["locks"] = ordered_json::array();
    // The ids are copied first so that the next loop does not walk store.locks while active_lock
    // works on the same store; an entry erased during such a walk would invalidate its iterator.
    std::vector<std::string> ids;
    for (const auto& [file_id, lock] : store.locks) ids.push_back(file_id);
    for (const auto& file_id : ids) {
        // Locks for which active_lock answers null at the given time are left out of the dump.
        if (const Lock* lock = store.active_lock(file_id, now)) {
            locks.push_back(lock_record(*lock, store.find_user(lock->user_id)));
        }
    }
    // The round trip through text converts ordered_json to plain json, whose objects sort their
    // keys, so the insertion order ends here.
    return nlohmann::json::parse(state.dump());
}

}  // namespace quorvy::dev_service
