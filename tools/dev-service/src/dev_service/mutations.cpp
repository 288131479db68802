/*
 * Applies changes to files, folders, contacts, companies, locks and sessions in the store. File
 * and folder edits first find or require their record, then validate the fields, and only then
 * write them and stamp updated_at. Files and new folders get their folder and owner from
 * store.place, whose refusal becomes a 400. A failed check returns a ChangeError before any field
 * is written, so callers need not undo a half-made change.
 */
#include "dev_service/mutations.h"

#include <fmt/format.h>

#include "dev_service/crypto.h"

namespace quorvy::dev_service {

namespace {

ChangeError bad(std::string message) {
    return ChangeError{400, std::move(message)};
}

ChangeError not_found(std::string_view kind, const std::string& id) {
    return ChangeError{404, fmt::format("unknown {} \"{}\"", kind, id)};
}

bool is_valid_visibility(const std::string& value) {
    return value == "internal" || value == "client_visible";
}

// A name the drive can hold as one path component.
std::optional<ChangeError> check_name(const std::optional<std::string>& name) {
    // An absent name passes, because an update without a name keeps the old one. The create
    // functions therefore test for a missing name themselves before they call this.
    if (!name) return std::nullopt;
    if (name->empty() || *name == "." || *name == ".." ||
        name->find_first_of("/\\") != std::string::npos) {
        return bad(fmt::format("\"{}\" is not a valid name", *name));
    }
    return std::nullopt;
}

}  // namespace

// Validates everything before it builds the record, so a refusal adds nothing to the store. The
// result points at the element inside store.files, not at a copy, so edits through it change the
// stored file.
Result<File*, ChangeError> create_file(Store& store, const FileFields& fields, TimePoint now) {
    if (!fields.name) return make_unexpected(bad("a new file needs a name"));
    if (auto error = check_name(fields.name)) return make_unexpected(*error);
    if (fields.visibility && !is_valid_visibility(*fields.visibility)) {
        return make_unexpected(bad("visibility must be \"internal\" or \"client_visible\""));
    }
    auto placed = store.place(fields.folder_id, fields.contact_id, fields.company_id);
    if (!placed) return make_unexpected(bad(placed.error()));
    File file;
    file.id = Store::new_id();
    // The dereference relies on the missing-name check at the top of the function.
    file.name = *fields.name;
    // Folder and owner come from what place answered rather than from the request fields.
    file.folder_id = placed->folder_id;
    file.contact = placed->contact;
    file.company = placed->company;
    file.mime_type = fields.mime_type.value_or("application/octet-stream");
    file.visibility = fields.visibility.value_or("internal");
    file.content = fields.content.value_or("");
    file.updated_at = now;
    store.files.push_back(std::move(file));
    return &store.files.back();
}

// Only the fields present in the change are written; the others keep their values. The placement
// step is the last one that can fail, and it comes before the first write, so a refused move does
// not leave a new name or new content behind.
Result<File*, ChangeError> update_file(Store& store, const std::string& id,
                                       const FileFields& change, TimePoint now) {
    File* file = store.find_file(id);
    if (!file) return make_unexpected(not_found("file", id));
    if (auto error = check_name(change.name)) return make_unexpected(*error);
    if (change.visibility && !is_valid_visibility(*change.visibility)) {
        return make_unexpected(bad("visibility must be \"internal\" or \"client_visible\""));
    }
    // Placement is worked out again only when the change names a folder or an owner. With
    // contact_id alone, the file's current folder is not passed on, so place decides from the new
    // contact without it.
    if (change.folder_id || change.contact_id || change.company_id) {
        // An empty folder id moves the file out of its folder, to its owner's top level.
        std::optional<std::string> folder =
            change.folder_id && change.folder_id->empty() ? std::nullopt : change.folder_id;
        auto contact = change.contact_id;
        auto company = change.company_id;
        // This is reached only when folder_id is "" and no owner was given. For a file of contact
        // c1, place then receives no folder and c1, which keeps the owner; without this step it
        // would receive nothing at all.
        if (!folder && !contact && !company) {
            contact = file->contact;
            company = file->company;
        }
        auto placed = store.place(folder, contact, company);
        if (!placed) return make_unexpected(bad(placed.error()));
        file->folder_id = placed->folder_id;
        file->contact = placed->contact;
        file->company = placed->company;
    }
    if (change.name) file->name = *change.name;
    if (change.mime_type) file->mime_type = *change.mime_type;
    if (change.visibility) file->visibility = *change.visibility;
    if (change.content) file->content = *change.content;
    file->updated_at = now;
    return file;
}

Result<void, ChangeError> delete_file(Store& store, const std::string& id, TimePoint now) {
    File* file = store.find_file(id);
    if (!file) return make_unexpected(not_found("file", id));
    // The record stays in store.files with its flag set and a new timestamp, so the deletion can
    // still be reported. The lock goes at once, since it is keyed by the file's id.
    file->deleted = true;
    file->updated_at = now;
    store.locks.erase(id);
    return {};
}

Result<Folder*, ChangeError> create_folder(Store& store, const FolderFields& fields,
                                           TimePoint now) {
    if (!fields.name) return make_unexpected(bad("a new folder needs a name"));
    if (auto error = check_name(fields.name)) return make_unexpected(*error);
    auto placed = store.place(fields.parent_id, fields.contact_id, fields.company_id);
    if (!placed) return make_unexpected(bad(placed.error()));
    Folder folder{Store::new_id(),
                  *fields.name,
                  placed->folder_id,
                  placed->contact,
                  placed->company,
                  now,
                  false};
    store.folders.push_back(std::move(folder));
    return &store.folders.back();
}

// Distinguishes three cases of parent_id: absent leaves the folder where it is, "" clears the
// parent, and an id moves it. The contact and company of the folder are not changed in any of
// them. The name is checked before the move, so a bad name cannot leave the folder moved but not
// renamed.
Result<Folder*, ChangeError> update_folder(Store& store, const std::string& id,
                                           const FolderFields& change, TimePoint now) {
    Folder* folder = store.find_folder(id);
    if (!folder) return make_unexpected(not_found("folder", id));
    if (auto error = check_name(change.name)) return make_unexpected(*error);
    if (change.parent_id && !change.parent_id->empty()) {
        Folder* parent = store.find_folder(*change.parent_id);
        if (!parent)
            return make_unexpected(bad(fmt::format("unknown folder \"{}\"", *change.parent_id)));
        // The new parent is the first argument and the moving folder the second. If B lies inside
        // A, moving A into B asks whether B is within A and is refused; otherwise the parent chain
        // would become a loop.
        if (store.is_within(parent->id, folder->id)) {
            return make_unexpected(bad("a folder cannot move into itself or below itself"));
        }
        // Folders and files each store their own contact and company, and a move rewrites only
        // this folder's parent. Crossing owners would leave the folder and its contents labelled
        // with the old one.
        if (parent->contact != folder->contact || parent->company != folder->company) {
            return make_unexpected(bad("a folder stays with its contact or company"));
        }
        folder->parent_id = parent->id;
    } else if (change.parent_id) {
        folder->parent_id.reset();
    }
    if (change.name) folder->name = *change.name;
    folder->updated_at = now;
    return folder;
}

Result<void, ChangeError> delete_folder(Store& store, const std::string& id, TimePoint now) {
    if (!store.find_folder(id)) return make_unexpected(not_found("folder", id));
    store.delete_folder_tree(id, now);
    return {};
}

Result<void, ChangeError> remove_contact(Store& store, const std::string& id, TimePoint now) {
    // The contact itself is erased, not flagged as deleted. The erase count doubles as the
    // existence check: zero means an unknown id, and the function returns before it touches
    // folders or files.
    auto erased = std::erase_if(store.contacts, [&](const Contact& c) { return c.id == id; });
    if (erased == 0) return make_unexpected(not_found("contact", id));
    store.delete_owned_by(id, now);
    return {};
}

Result<void, ChangeError> remove_company(Store& store, const std::string& id, TimePoint now) {
    auto erased = std::erase_if(store.companies, [&](const Company& c) { return c.id == id; });
    if (erased == 0) return make_unexpected(not_found("company", id));
    store.delete_owned_by(id, now);
    return {};
}

Result<void, ChangeError> lock_file_as(Store& store, const std::string& file_id,
                                       const std::string& user_id, TimePoint now,
                                       TimePoint expires) {
    if (!store.find_file(file_id)) return make_unexpected(not_found("file", file_id));
    if (!store.find_user(user_id)) return make_unexpected(not_found("user", user_id));
    // Assignment by file id replaces a lock that is already there, whoever holds it, and each call
    // generates a new client id.
    store.locks[file_id] = Lock{file_id, user_id, random_hex(16), now, expires};
    return {};
}

void revoke_sessions(Store& store, const std::optional<std::string>& user_id) {
    for (auto& [token, session] : store.sessions) {
        // Sessions are marked and kept, so a later refresh answers AccessRevoked instead of
        // reporting an unknown token. The test for an absent user_id must come first, since it
        // guards the dereference.
        if (!user_id || session.user_id == *user_id) session.revoked = true;
    }
}

}  // namespace quorvy::dev_service
