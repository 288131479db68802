#pragma once
// The service's in-memory data: one account with its users, contacts, companies, folders, files
// and locks, plus the sign-in state and the storage objects. Not thread-safe: callers hold the
// service's store mutex.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dev_service/time_text.h"
#include "utils/result.h"

namespace quorvy::dev_service {

struct Account {
    std::string id;
    std::string name;
};

struct User {
    std::string id;
    std::string email;
    std::string name;
    std::string password;
};

// Kinds used by the service: "individual", "business"; companies are listed as "company".
struct Contact {
    std::string id;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> business_name;
    std::optional<std::string> type;
};

struct Company {
    std::string id;
    std::string name;
};

// Deleted folders and files stay as tombstones so that the delta feed can report them.
struct Folder {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    std::optional<std::string> contact;
    std::optional<std::string> company;
    TimePoint updated_at;
    bool deleted = false;
};

struct File {
    std::string id;
    std::string name;
    std::optional<std::string> folder_id;
    std::optional<std::string> contact;
    std::optional<std::string> company;
    std::string mime_type;
    std::string visibility;
    std::string content;
    TimePoint updated_at;
    bool deleted = false;
};

struct Lock {
    std::string file_id;
    std::string user_id;
    std::string client_id;
    TimePoint locked_at;
    TimePoint expires_at;
};

struct AuthCode {
    std::string user_id;
    std::string code_challenge;
    TimePoint expires_at;
};

// One sign-in: its refresh token is the key in `sessions`.
struct Session {
    std::string user_id;
    TimePoint expires_at;
    bool revoked = false;
};

struct AccessToken {
    std::string refresh_token;
    TimePoint expires_at;
};

// What an upload address allows: a new file, or a new version of `file_id`.
struct UploadGrant {
    std::optional<std::string> file_id;
    std::string content_type;
    std::optional<std::string> object;  // the bytes once the PUT arrived
};

// Where a new file or folder goes: resolved from the ids a request names.
struct Placement {
    std::optional<std::string> folder_id;
    std::optional<std::string> contact;
    std::optional<std::string> company;
};

struct Store {
    Account account;
    std::vector<User> users;
    std::vector<Contact> contacts;
    std::vector<Company> companies;
    std::vector<Folder> folders;
    std::vector<File> files;
    std::map<std::string, Lock> locks;  // by file id; expired entries count as absent
    std::map<std::string, AuthCode> auth_codes;
    std::map<std::string, Session> sessions;
    std::map<std::string, AccessToken> access_tokens;
    std::map<std::string, UploadGrant> uploads;  // by storage key
    bool reset_required = false;                 // the next delta asks for a new snapshot

    // Seeds a store from the fixture; `now` stamps records that carry no updatedAt.
    static Result<Store, std::string> from_fixture(const nlohmann::json& fixture, TimePoint now);

    User* find_user(std::string_view id);
    User* find_user_by_email(std::string_view email);
    Contact* find_contact(std::string_view id);
    Company* find_company(std::string_view id);
    // Live (not deleted) records only.
    Folder* find_folder(std::string_view id);
    File* find_file(std::string_view id);
    // The lock of a file unless it has lapsed.
    Lock* active_lock(std::string_view file_id, TimePoint now);

    // Resolves the folder, contact and company ids of a request; a folder passes its owner on.
    // companyId may also name a contact of kind "business", which then owns the item.
    Result<Placement, std::string> place(const std::optional<std::string>& folder_id,
                                         const std::optional<std::string>& contact_id,
                                         const std::optional<std::string>& company_id);

    // Marks a folder, its sub-folders and their files deleted.
    void delete_folder_tree(const std::string& folder_id, TimePoint now);
    // Marks every folder and file of a contact or company deleted.
    void delete_owned_by(const std::string& owner_id, TimePoint now);
    // True when `candidate` is `folder_id` or lies below it.
    bool is_within(const std::string& candidate, const std::string& folder_id);

    // A new id in the service's form (24 hexadecimal digits).
    static std::string new_id();
};

// Deterministic contents of a generated file: byte i is (i * 131 + seed(id)) mod 251.
std::string generated_content(std::string_view id, std::size_t size);

}  // namespace quorvy::dev_service
