#pragma once
// Changes to the data that both the API and the admin endpoints make. Each stamps what it touches
// with `now`, so the delta feed reports it. Callers hold the store mutex.
#include <string>

#include "dev_service/dev_service.h"
#include "dev_service/store.h"

namespace quorvy::dev_service {

struct ChangeError {
    int status;  // 400 for a bad request, 404 for an unknown record
    std::string message;
};

Result<File*, ChangeError> create_file(Store& store, const FileFields& fields, TimePoint now);
Result<File*, ChangeError> update_file(Store& store, const std::string& id,
                                       const FileFields& change, TimePoint now);
Result<void, ChangeError> delete_file(Store& store, const std::string& id, TimePoint now);
Result<Folder*, ChangeError> create_folder(Store& store, const FolderFields& fields, TimePoint now);
// A parent_id of "" moves the folder to the top of its contact or company.
Result<Folder*, ChangeError> update_folder(Store& store, const std::string& id,
                                           const FolderFields& change, TimePoint now);
Result<void, ChangeError> delete_folder(Store& store, const std::string& id, TimePoint now);
// Removes a contact or company with its folders and files.
Result<void, ChangeError> remove_contact(Store& store, const std::string& id, TimePoint now);
Result<void, ChangeError> remove_company(Store& store, const std::string& id, TimePoint now);
// Gives `user_id` the lock of a live file until `expires`.
Result<void, ChangeError> lock_file_as(Store& store, const std::string& file_id,
                                       const std::string& user_id, TimePoint now,
                                       TimePoint expires);
// Revokes the sessions of one user, or of everyone.
void revoke_sessions(Store& store, const std::optional<std::string>& user_id);

}  // namespace quorvy::dev_service
