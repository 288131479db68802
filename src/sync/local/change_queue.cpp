/*
 * Works through the queued local changes one row at a time: each is sent by the handler for its
 * operation, and the handler's result decides what becomes of the row. Success, which includes a
 * change with nothing left to do, completes it; Rejected abandons it at once; other failures are
 * retried up to a limit. Rows whose entity is in conflict are left as they are. A new upload also
 * keeps a record in its row's payload before it is confirmed, which lets a later attempt recognise
 * a file the server already has.
 */
#include "sync/local/change_queue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "database/connection.h"
#include "services/api_endpoints.h"
#include "sync/local/answer_fields.h"
#include "sync/local/parent_resolver.h"
#include "sync/local/upload.h"
#include "utils/clock.h"
#include "utils/drive_path.h"
#include "utils/file_read.h"
#include "utils/logger.h"
#include "utils/mime_type.h"
#include "utils/time_format.h"
#include "utils/utf8.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::sync_engine">;

// The payload as an object; anything else (missing, unparsable, not an object) is {}.
nlohmann::json payload_object(const std::optional<std::string>& payload) {
    if (payload) {
        // With exceptions off, a parse error gives a discarded value, which is not an object and
        // so ends in the {} below.
        auto parsed = nlohmann::json::parse(*payload, nullptr, false);
        if (parsed.is_object()) return parsed;
    }
    return nlohmann::json::object();
}

// A key whose value is not a string counts as missing.
std::optional<std::string> payload_text(const nlohmann::json& payload, const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An absolute path as it stands; a relative one below the drive root.
std::filesystem::path local_file(const std::string& local_path,
                                 const std::filesystem::path& drive_root) {
    if (!local_path.empty() && local_path.front() == '/') return local_path;
    return to_native_path(drive_root, local_path);
}

bool file_present(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

// A queued entry that has become a link, a named pipe, a socket or a device is never read or
// created on the server: the change is given up with the reason.
Result<void, SyncError> refuse_unreadable(const std::filesystem::path& path) {
    const auto kind = unreadable_entry_kind(path);
    if (!kind) return {};
    return make_unexpected(SyncError::rejected(not_synced_text(path.filename().string(), *kind)));
}

// What a new-file upload is about to confirm, kept in the change row's payload under this key
// before the confirmation is sent: after a kill between the server's confirmation and the
// sync_state row, the next run finds the server's file by it instead of uploading again.
constexpr const char* kUploadIntentKey = "uploadIntent";

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    return payload_text(object, key);
}

// Ids that are not set are written as null, which payload_text reads back as missing; an intent
// without a folder therefore still equals a RemoteFile whose folder_id is empty.
nlohmann::json intent_json(const std::string& s3_key, const api::NewFileUpload& upload) {
    nlohmann::json intent = {{"s3Key", s3_key}, {"name", upload.name}, {"size", upload.size}};
    intent["folderId"] = upload.folder_id ? nlohmann::json(*upload.folder_id) : nullptr;
    intent["contactId"] = upload.contact_id ? nlohmann::json(*upload.contact_id) : nullptr;
    intent["companyId"] = upload.company_id ? nlohmann::json(*upload.company_id) : nullptr;
    return intent;
}

// Whether `file` is the one a recorded intent confirmed: same name, folder, contact or company
// and size, and not deleted.
bool matches_intent(const RemoteFile& file, const nlohmann::json& intent) {
    if (file.is_deleted.value_or(false)) return false;
    const auto size = intent.find("size");
    // A parsed non-negative integer counts as unsigned in this JSON library, so a recorded size
    // passes; a missing, negative or fractional one matches nothing. The server's size is checked
    // for below zero before the cast, since -1 would turn into a huge unsigned number.
    if (size == intent.end() || !size->is_number_unsigned()) return false;
    if (!file.size || *file.size < 0 ||
        static_cast<std::uint64_t>(*file.size) != size->get<std::uint64_t>()) {
        return false;
    }
    if (optional_text(intent, "name") != file.name) return false;
    if (optional_text(intent, "folderId") != file.folder_id) return false;
    // Contact and company are compared only when recorded, so one that the server has set on its
    // own does not prevent a match.
    const auto contact = optional_text(intent, "contactId");
    if (contact && contact != file.contact) return false;
    const auto company = optional_text(intent, "companyId");
    if (company && company != file.company) return false;
    return true;
}

}  // namespace

// Cuts the drive root off a local path and answers the rest with '/' separators; a relative path
// has only its separators changed. With root "/home/u/Drive/", trimmed to "/home/u/Drive", both
// "/home/u/Drive/docs/a.txt" and "docs\a.txt" give "docs/a.txt". The result is none for an
// absolute path elsewhere and for the root itself. The comparison is by text: ".." and links are
// not resolved, and case counts.
std::optional<std::string> drive_relative_path(std::string_view local_path,
                                               std::string_view drive_root) {
    std::string path(local_path);
    std::string root(drive_root);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::replace(root.begin(), root.end(), '\\', '/');
    while (!root.empty() && root.back() == '/') root.pop_back();

    std::string rest;
    // The root must be followed by a separator or the end of the path: "/home/u/Drive2/a.txt"
    // starts with "/home/u/Drive" but has '2' at the next position, so it is not below it.
    const bool below_root = path.compare(0, root.size(), root) == 0 &&
                            (path.size() == root.size() || path[root.size()] == '/');
    if (below_root) {
        rest = path.substr(root.size());
        rest.erase(0, rest.find_first_not_of('/') == std::string::npos
                          ? rest.size()
                          : rest.find_first_not_of('/'));
    } else if (!path.empty() && (path.front() == '/' || path.find(':') != std::string::npos)) {
        return std::nullopt;
    } else {
        rest = path;
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

OfflineQueueProcessor::OfflineQueueProcessor(Database& db, ApiClient& api, const Clock& clock,
                                             TransferSettings transfer)
    : db_(db), api_(api), clock_(clock), transfer_(transfer) {}

// A failing row does not stop the pass; only a failed listing makes the call itself fail. The
// count takes in changes that had nothing left to send, but not those held back or failed.
Result<std::uint32_t, SyncError> OfflineQueueProcessor::process_offline_queue(
    const std::filesystem::path& drive_root) {
    (void)db_.reset_stale_changes();
    // Listed once, after the reset: a change queued while the loop runs is not in this list and
    // waits for a later call.
    auto pending = db_.list_pending_changes();
    if (!pending) return make_unexpected(SyncError::database(pending.error().to_string()));
    if (pending->empty()) return 0u;

    log()->info("Processing {} offline queue entries", pending->size());
    ParentResolver resolver(db_, api_, clock_);
    std::uint32_t completed = 0;
    for (const ChangeQueueEntry& row : *pending) {
        // Checked before the row is marked processing, so a held change keeps its status and retry
        // count and is looked at again in a later run.
        if (held_by_conflict(row)) {
            log()->debug("Holding back change {} until its conflict is resolved", row.id);
            continue;
        }
        (void)db_.set_change_result(row.id, "processing", std::nullopt);
        auto done = handle(row, resolver, drive_root);
        if (done) {
            (void)db_.set_change_result(row.id, "completed", std::nullopt);
            // An earlier attempt at the same change that was given up is settled now.
            (void)db_.drop_superseded_failures(to_text(row.operation), row.entity_id,
                                               row.local_path);
            ++completed;
            continue;
        }
        const std::string text = done.error().to_string();
        if (done.error().kind() == SyncError::Kind::Rejected) {
            log()->error("Abandoning change {} — server rejected it: {}", row.id, text);
            (void)db_.abandon_change(row.id, text);
        } else {
            log()->error("Failed to process change {}: {}", row.id, text);
            // The count is the one from the listing. With a limit of 3, a row listed with 2 goes
            // back through retry_change, while one listed with 3 is marked failed with the error
            // text.
            if (row.retry_count >= CHANGE_RETRY_LIMIT) {
                (void)db_.set_change_result(row.id, "failed", text);
            } else {
                (void)db_.retry_change(row.id);
            }
        }
    }
    return completed;
}

bool OfflineQueueProcessor::held_by_conflict(const ChangeQueueEntry& row) {
    // A change without an entity id, such as a file the server does not know yet, has no
    // sync_state to look up. A download is let through because handle sends nothing for it.
    if (!row.entity_id || row.operation == ChangeOperation::Download) return false;
    auto state = db_.get_sync_state(*row.entity_id);
    // Unknown state is held back too: sending it could overwrite the server's side of a
    // conflict that the user has not decided yet.
    if (!state) return true;
    return *state && (*state)->sync_status == "conflict";
}

Result<void, SyncError> OfflineQueueProcessor::handle(const ChangeQueueEntry& row,
                                                      ParentResolver& resolver,
                                                      const std::filesystem::path& drive_root) {
    switch (row.operation) {
        case ChangeOperation::Upload:
            return upload_new_file(row, resolver, drive_root);
        case ChangeOperation::Update:
            return update_file(row, drive_root);
        case ChangeOperation::Delete:
            return delete_file(row);
        case ChangeOperation::DeleteFolder:
            return delete_folder(row);
        case ChangeOperation::Rename:
            return rename(row, false);
        case ChangeOperation::RenameFolder:
            return rename(row, true);
        case ChangeOperation::Move:
            return move(row, false);
        case ChangeOperation::MoveFolder:
            return move(row, true);
        case ChangeOperation::CreateFolder:
            return create_folder(row, resolver, drive_root);
        // Nothing is sent for a queued download; returning success lets the row be completed
        // instead of going through the retries.
        case ChangeOperation::Download:
            return {};
    }
    return {};
}

// Takes a local file to the server and records it in sync_state. The file is read and its target
// folder resolved; then a recorded intent, if the row has one, is looked for on the server. Only
// when nothing is found does the upload itself run: address, PUT, intent, confirmation, sync_state
// row. A failure returns before the next step, so another attempt starts from the top and relies
// on the intent to avoid a second copy.
Result<void, SyncError> OfflineQueueProcessor::upload_new_file(
    const ChangeQueueEntry& row, ParentResolver& resolver,
    const std::filesystem::path& drive_root) {
    if (!row.local_path) return {};
    const std::filesystem::path file = local_file(*row.local_path, drive_root);
    if (!file_present(file)) {
        log()->debug("upload skipped — file no longer present: {}", *row.local_path);
        return {};
    }
    if (auto refused = refuse_unreadable(file); !refused) return refused;
    auto bytes = read_whole_file(file);
    if (!bytes) return make_unexpected(std::move(bytes.error()));

    // A name the service cannot take as text (not UTF-8) goes up as "file" rather than being
    // refused on every attempt; the file keeps its name on disk.
    std::string name = file.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "file";
    // Guessed from the name on disk and not from `name`, so the extension still counts when the
    // upload goes up as "file".
    const std::string mime_type = guess_mime_type(file.filename().string());
    auto relative = drive_relative_path(*row.local_path, drive_root.string());
    if (!relative) {
        return make_unexpected(
            SyncError::file_system("upload path is outside the drive: " + *row.local_path));
    }
    auto target = resolver.resolve_upload_target(*relative);
    if (!target) return make_unexpected(parent_error_to_sync_error(target.error()));
    // The payload's ids are a fallback for a target with neither: if the folder gives contact c1,
    // a companyId in the payload is ignored, so the two sources are not mixed.
    if (!target->contact_id && !target->company_id) {
        const auto payload = payload_object(row.payload_json);
        target->contact_id = payload_text(payload, "contactId");
        target->company_id = payload_text(payload, "companyId");
    }

    // The row's path is relative to the drive with '\' separators: "docs/a.txt" is stored as
    // "docs\a.txt". The comparison with the pulled row's path further down depends on this form.
    std::string stored = *relative;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    auto payload = payload_object(row.payload_json);
    if (const auto intent = payload.find(kUploadIntentKey);
        intent != payload.end() && intent->is_object()) {
        auto earlier = find_confirmed_upload(*intent);
        // A search that failed is not a search that found nothing: going on to upload here could
        // give the server a second copy, so the change fails and can be retried.
        if (!earlier) return make_unexpected(std::move(earlier.error()));
        if (*earlier) {
            log()->info("New file {} was confirmed by the server before; recording it", name);
            SyncState state;
            state.id = (*earlier)->id;
            state.type = "file";
            state.account_id = (*earlier)->account;
            state.contact_id = (*earlier)->contact;
            state.company_id = (*earlier)->company;
            state.parent_id = (*earlier)->folder_id;
            state.name = (*earlier)->name;
            state.local_path = stored;
            state.remote_updated_at = (*earlier)->updated_at;
            state.local_updated_at = format_rfc3339_utc(clock_.now());
            state.last_synced_at = format_rfc3339_utc(clock_.now());
            state.size = (*earlier)->size;
            state.mime_type = (*earlier)->mime_type.value_or(mime_type);
            state.visibility = (*earlier)->visibility.value_or("internal");
            state.is_downloaded = true;
            // Contents changed since that upload go up as a new version by the push of edits.
            const bool same =
                state.size && static_cast<std::uint64_t>(*state.size) == bytes->size();
            state.sync_status = same ? "synced" : "modified";
            // A pull after the restart may already have placed the server's file beside ours
            // under a numbered name; that copy is ours, so it goes and the row takes our path.
            auto pulled = db_.get_sync_state(state.id);
            if (!pulled) return make_unexpected(SyncError::database(pulled.error().to_string()));
            std::optional<std::filesystem::path> copy;
            // The old row has to be read before the upsert below puts our path under the same id.
            // Only a synced row at another path qualifies: a copy that is modified or in conflict
            // may hold work of the user's.
            if (*pulled && (*pulled)->local_path && *(*pulled)->local_path != stored &&
                (*pulled)->sync_status == "synced") {
                const auto other = to_native_path(drive_root, *(*pulled)->local_path);
                auto other_bytes = read_regular_file(other);
                // A file that is not downloaded has no local contents to lose; a downloaded one
                // must equal ours byte for byte. If it differs or cannot be read, it stays on
                // disk.
                if (!(*pulled)->is_downloaded || (other_bytes && *other_bytes == *bytes)) {
                    copy = other;
                }
            }
            // Written before the copy is removed: if the write fails, the old row still points at
            // a file that has not been touched.
            if (auto written = db_.upsert_sync_state(state); !written) {
                return make_unexpected(SyncError::database(written.error().to_string()));
            }
            if (copy) {
                std::error_code ec;
                std::filesystem::remove(*copy, ec);
                if (ec)
                    log()->warn("Could not remove the pulled copy {}: {}", copy->string(),
                                ec.message());
            }
            return {};
        }
    }

    log()->info("Uploading new file: {} ({} bytes)", name, bytes->size());
    api::NewFileUpload upload{
        name, mime_type, bytes->size(), target->folder_id, target->contact_id, target->company_id};
    auto answer = api::request_upload_url(api_, upload);
    if (!answer) return make_unexpected(classify_upload_error(answer.error()));
    auto address = api::read_upload_target(*answer);
    if (!address) return make_unexpected(SyncError::network(address.error()));
    const StrictJson data =
        answer->is_object() && answer->contains("data") ? (*answer)["data"] : StrictJson(nullptr);
    const std::string content_type = upload_content_type(data, mime_type);
    if (auto put = put_to_storage(transfer_, address->upload_url, *bytes, content_type); !put) {
        return put;
    }
    // The intent joins the payload's other keys, so contactId and companyId stay readable for the
    // next attempt. It is stored after the PUT and before the confirmation: a failed PUT records
    // no new intent, and no confirmation is sent without one.
    payload[kUploadIntentKey] = intent_json(address->s3_key, upload);
    if (auto kept = db_.set_change_payload(row.id, payload.dump()); !kept || !*kept) {
        // Without the record a kill after the confirmation would upload the file twice.
        return make_unexpected(SyncError::database(
            kept ? "change row " + std::to_string(row.id) + " is gone" : kept.error().to_string()));
    }
    auto confirmed = api::confirm_upload(api_, address->s3_key, upload);
    if (!confirmed) return make_unexpected(classify_upload_error(confirmed.error()));
    log()->info("Successfully uploaded new file: {}", name);

    auto id = data_text(*confirmed, "_id");
    // Without an id there is no key for a sync_state row; the server has taken the confirmation,
    // so the change counts as done and is not sent again.
    if (!id) return {};
    SyncState state;
    state.id = *id;
    state.type = "file";
    state.account_id = data_text(*confirmed, "account").value_or("");
    state.contact_id = target->contact_id;
    state.company_id = target->company_id;
    state.parent_id = target->folder_id;
    state.name = name;
    state.local_path = stored;
    state.remote_updated_at = data_text(*confirmed, "updatedAt");
    state.local_updated_at = format_rfc3339_utc(clock_.now());
    state.last_synced_at = format_rfc3339_utc(clock_.now());
    state.size = static_cast<std::int64_t>(bytes->size());
    state.mime_type = mime_type;
    state.visibility = "internal";
    state.is_downloaded = true;
    state.sync_status = "synced";
    if (auto written = db_.upsert_sync_state(state); !written) {
        log()->error("Failed to create sync_state for uploaded file {}: {}", *id, written.error());
        // Retried: the recorded intent makes the next attempt record the server's file.
        return make_unexpected(SyncError::database(written.error().to_string()));
    }
    return {};
}

// Walks the server's snapshot page by page and answers the first file that matches. An empty
// optional means the walk ended without a match, an error that a page could not be had.
Result<std::optional<RemoteFile>, SyncError> OfflineQueueProcessor::find_confirmed_upload(
    const nlohmann::json& intent) {
    std::optional<std::string> cursor;
    while (true) {
        auto page = api::get_snapshot_page(api_, cursor);
        if (!page) return make_unexpected(classify_api_error(page.error()));
        for (const RemoteFile& file : page->files) {
            if (matches_intent(file, intent)) return std::optional<RemoteFile>(file);
        }
        // Besides the last page, a missing cursor or one equal to that just used ends the walk:
        // asking with "c1" and getting "c1" back would fetch the same page without end.
        if (!page->has_more || !page->cursor || page->cursor == cursor) break;
        cursor = page->cursor;
    }
    return std::optional<RemoteFile>();
}

Result<void, SyncError> OfflineQueueProcessor::update_file(
    const ChangeQueueEntry& row, const std::filesystem::path& drive_root) {
    if (!row.entity_id || !row.local_path) return {};
    const std::filesystem::path file = local_file(*row.local_path, drive_root);
    if (!file_present(file)) {
        log()->debug("update skipped — file no longer present: {}", *row.local_path);
        return {};
    }
    if (auto refused = refuse_unreadable(file); !refused) return refused;
    auto sent = upload_file_update(api_, transfer_, *row.entity_id, file);
    if (!sent) return sent;
    // The edit is on the server now: the cycle's push of modified files must not send it again.
    (void)db_.update_sync_state(*row.entity_id, [](SyncState& state) {
        // Only "modified" is changed; a row in another state, such as "conflict", keeps it.
        if (state.sync_status == "modified") state.sync_status = "synced";
    });
    return {};
}

Result<void, SyncError> OfflineQueueProcessor::delete_file(const ChangeQueueEntry& row) {
    if (!row.entity_id) return {};
    auto deleted = api::delete_file(api_, *row.entity_id);
    if (!deleted) {
        // NotFound is the outcome the change wanted, so it goes on like a success and the
        // sync_state row is dropped too.
        if (deleted.error().kind() != ApiError::Kind::NotFound) {
            // Never abandoned early: a refused delete is tried again like a network failure.
            return make_unexpected(SyncError::network(deleted.error().to_string()));
        }
        log()->warn("File already deleted on server: {}", *row.entity_id);
    }
    (void)db_.delete_sync_state(*row.entity_id);
    return {};
}

Result<void, SyncError> OfflineQueueProcessor::delete_folder(const ChangeQueueEntry& row) {
    if (!row.entity_id) return {};
    auto deleted = api::delete_folder(api_, *row.entity_id);
    // The sync_state row goes only after the server has deleted the folder, so a failure leaves it
    // in place. Unlike a file's delete, the kind of failure is left to classify_api_error, and
    // that kind decides between retrying and abandoning.
    if (!deleted) return make_unexpected(classify_api_error(deleted.error()));
    (void)db_.delete_sync_state(*row.entity_id);
    return {};
}

// Serves files and folders alike; `folder` picks the API call and the texts. The payload must
// carry newName, checked before anything is sent, while newLocalPath is optional and leaves the
// row's path as it was when missing.
Result<void, SyncError> OfflineQueueProcessor::rename(const ChangeQueueEntry& row, bool folder) {
    if (!row.entity_id) return {};
    const auto payload = payload_object(row.payload_json);
    const std::string new_name = payload_text(payload, "newName").value_or("");
    const std::string new_path = payload_text(payload, "newLocalPath").value_or("");
    if (new_name.empty()) {
        return make_unexpected(
            SyncError::invalid_data(folder ? "Missing newName in rename_folder payload"
                                           : "Missing newName in rename payload"));
    }
    auto renamed = folder ? api::rename_folder(api_, *row.entity_id, new_name)
                          : api::rename_file(api_, *row.entity_id, new_name);
    if (!renamed) return make_unexpected(classify_api_error(renamed.error()));
    (void)db_.update_sync_state(*row.entity_id, [&](SyncState& state) {
        state.name = new_name;
        if (!new_path.empty()) state.local_path = new_path;
        state.sync_status = "synced";
    });
    if (folder) {
        log()->info("Folder renamed on server: {} -> {}", *row.entity_id, new_name);
    } else {
        log()->info("File renamed on server: {} -> {}", *row.entity_id, new_name);
    }
    return {};
}

// The payload goes to the API as stored, without being parsed here, and this step does not touch
// sync_state.
Result<void, SyncError> OfflineQueueProcessor::move(const ChangeQueueEntry& row, bool folder) {
    if (!row.entity_id) return {};
    auto moved = folder ? api::move_folder(api_, *row.entity_id, row.payload_json)
                        : api::move_file(api_, *row.entity_id, row.payload_json);
    if (!moved) return make_unexpected(classify_api_error(moved.error()));
    return {};
}

Result<void, SyncError> OfflineQueueProcessor::create_folder(
    const ChangeQueueEntry& row, ParentResolver& resolver,
    const std::filesystem::path& drive_root) {
    if (!row.local_path) {
        return make_unexpected(SyncError::file_system("create_folder has no local path"));
    }
    auto relative = drive_relative_path(*row.local_path, drive_root.string());
    if (!relative) {
        return make_unexpected(
            SyncError::file_system("folder path is outside the drive: " + *row.local_path));
    }
    // An entry that has been replaced by a link, say, since it was queued is refused before the
    // resolver can create anything on the server.
    if (auto refused = refuse_unreadable(local_file(*row.local_path, drive_root)); !refused) {
        return refused;
    }
    auto made = resolver.resolve_new_folder(*relative);
    if (!made) return make_unexpected(parent_error_to_sync_error(made.error()));
    return {};
}

}  // namespace quorvy
