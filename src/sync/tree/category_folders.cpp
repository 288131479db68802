#include "sync/tree/category_folders.h"

#include <nlohmann/json.hpp>

#include <set>

#include "sync/tree/category_container.h"
#include "sync/tree/names.h"
#include "utils/drive_path.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::folder_structure">;

std::optional<std::string> run_account_id(Database& db, const ChangesResponse& response) {
    if (!response.files.empty()) return response.files.front().account;
    if (!response.folders.empty()) return response.folders.front().account;
    auto info = db.get_setting("user_info");
    if (!info || !*info) return std::nullopt;
    auto parsed = nlohmann::json::parse(**info, nullptr, false);
    if (parsed.is_object() && parsed.contains("account_id") && parsed["account_id"].is_string())
        return parsed["account_id"].get<std::string>();
    return std::nullopt;
}

// Follows a server-side rename of the contact: answers false when the rename failed, in which
// case the row keeps its old name and path (so the rename is retried next run).
bool follow_rename(FolderStructure& ctx, const std::string& old_path, const std::string& rel) {
    const auto old_abs = ctx.absolute(old_path);
    const auto new_abs = ctx.absolute(rel);
    if (entry_exists(old_abs)) {
        (void)ctx.attributes->set_plain_directory(old_abs);
        (void)ctx.files->create_directories(new_abs.parent_path());
        Result<void, std::error_code> renamed;
        {
            ScopedSuppression quiet_old(*ctx.suppression, old_path);
            ScopedSuppression quiet_new(*ctx.suppression, rel);
            renamed = ctx.files->rename_no_replace(old_abs, new_abs);
        }
        if (!renamed) {
            log()->error("Failed to rename category folder {} -> {}: {}", old_path, rel,
                         renamed.error().message());
            (void)ctx.attributes->set_readonly_directory(old_abs);
            return false;
        }
        (void)ctx.attributes->set_readonly_directory(new_abs);
    }
    if (auto moved = ctx.db->rewrite_path_prefix(old_path + "\\", rel + "\\"); !moved) {
        log()->error("Failed to cascade path update: {}", moved.error().to_string());
    } else {
        log()->info("Renamed category folder: {} -> {} ({} children updated)", old_path, rel,
                    *moved);
    }
    return true;
}

}  // namespace

void upsert_category_folders(FolderStructure& ctx, const PathMaps& maps,
                             const ChangesResponse& response) {
    const auto account_id = run_account_id(*ctx.db, response);
    if (!account_id) return;

    std::set<std::string> contact_ids;
    std::set<std::string> company_ids;
    auto add_owner = [&](const auto& record) {
        if (record.contact) contact_ids.insert(*record.contact);
        if (record.company) company_ids.insert(*record.company);
    };
    for (const auto& file : response.files) add_owner(file);
    for (const auto& folder : response.folders) add_owner(folder);
    if (response.contacts)
        for (const auto& contact : *response.contacts) contact_ids.insert(contact.id);
    if (response.companies)
        for (const auto& company : *response.companies) company_ids.insert(company.id);

    std::vector<SyncState> rows;
    bool contacts_unlocked = false;
    for (const auto& contact_id : contact_ids) {
        auto named = maps.contact_names.find(contact_id);
        if (named == maps.contact_names.end()) continue;
        std::string name = sanitize_path_component(named->second);
        const std::string id = kCategoryContactPrefix + contact_id;
        std::string rel = join_stored("Contacts", name);

        auto stored = ctx.db->get_sync_state(id);
        if (stored && *stored && (*stored)->name != name && (*stored)->local_path &&
            !(*stored)->local_path->empty()) {
            const std::string old_path = *(*stored)->local_path;
            if (!follow_rename(ctx, old_path, rel)) {
                // Keep the old name and path: the row stays as it was and the rename is
                // retried; the folder that blocked it is not taken over.
                rows.push_back(**stored);
                continue;
            }
        }
        const auto abs = ctx.absolute(rel);
        if (!entry_exists(abs)) {
            if (!contacts_unlocked) {
                (void)ctx.attributes->set_plain_directory(ctx.absolute("Contacts"));
                contacts_unlocked = true;
            }
            ScopedSuppression quiet(*ctx.suppression, rel);
            (void)ctx.files->create_directories(abs);
        }
        const bool present = entry_exists(abs);
        if (present) (void)ctx.attributes->set_plain_directory(abs);
        ctx.sync_root->convert_folder_to_placeholder(ctx.drive_root, rel, id);
        if (present) (void)ctx.attributes->set_readonly_directory(abs);

        SyncState row;
        row.id = id;
        row.type = "category";
        row.account_id = *account_id;
        row.contact_id = contact_id;
        row.name = std::move(name);
        row.local_path = std::move(rel);
        row.is_downloaded = false;
        row.sync_status = "synced";
        rows.push_back(std::move(row));
    }
    if (!rows.empty()) {
        if (auto stored = ctx.db->upsert_sync_states_batch(rows); !stored) {
            log()->error("Failed to upsert category entries: {}", stored.error().to_string());
        } else {
            log()->info("Upserted {} category entries ({} contacts, {} companies)", rows.size(),
                        contact_ids.size(), company_ids.size());
        }
    }
    make_category_container(ctx, "Contacts");
    make_category_container(ctx, "Companies");
}

}  // namespace quorvy
