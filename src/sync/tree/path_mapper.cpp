#include "sync/tree/path_mapper.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "sync/tree/names.h"
#include "utils/drive_path.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::folder_structure">;

// The last reported set of contact-name collisions, so the same set is reported only once.
std::mutex collision_mutex;
std::optional<std::string> last_collision_signature;

void check_collisions(const std::vector<RemoteContact>& contacts) {
    std::map<std::string, std::vector<std::string>> by_key;
    for (const auto& contact : contacts)
        by_key[name_key(sanitize_path_component(contact_folder_name(contact)))].push_back(
            contact.id);
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (auto& [key, ids] : by_key) {
        if (ids.size() < 2) continue;
        std::sort(ids.begin(), ids.end());
        groups.emplace_back(key, ids);
    }
    if (groups.empty()) return;
    std::sort(groups.begin(), groups.end());
    std::string signature;
    for (const auto& [key, ids] : groups) {
        if (!signature.empty()) signature += ';';
        signature += key + "=" + fmt::format("{}", fmt::join(ids, ","));
    }
    std::lock_guard lock(collision_mutex);
    if (last_collision_signature == signature) return;
    last_collision_signature = signature;
    for (const auto& [key, ids] : groups) {
        log()->warn(
            "contact folder name collision: {} contacts share \"Contacts/{}\" ({}). Their files "
            "will share one directory.",
            ids.size(), key, fmt::join(ids, ", "));
    }
}

}  // namespace

PathMaps load_folder_paths(Database& db, const ChangesResponse& response) {
    PathMaps maps;
    for (const auto& folder : response.folders) maps.folders.insert_or_assign(folder.id, folder);
    if (auto rows = db.list_folder_states(); !rows) {
        log()->warn("Failed to load folder paths from sync_state: {}", rows.error().to_string());
    } else {
        for (auto& row : *rows) {
            if (row.local_path && !row.local_path->empty())
                maps.folder_paths.emplace(row.id, std::move(*row.local_path));
        }
    }
    if (response.contacts) {
        for (const auto& contact : *response.contacts)
            maps.contact_names.insert_or_assign(contact.id, contact_folder_name(contact));
        check_collisions(*response.contacts);
    }
    if (response.companies) {
        for (const auto& company : *response.companies)
            maps.company_names.insert_or_assign(company.id, company.name);
    }
    return maps;
}

std::string category_root(const std::optional<std::string>& contact_id,
                          const std::optional<std::string>& company_id, const PathMaps& maps) {
    if (contact_id) {
        auto it = maps.contact_names.find(*contact_id);
        return join_stored(
            "Contacts",
            sanitize_path_component(it != maps.contact_names.end() ? it->second : *contact_id));
    }
    if (company_id) {
        auto it = maps.company_names.find(*company_id);
        return join_stored(
            "Companies",
            sanitize_path_component(it != maps.company_names.end() ? it->second : *company_id));
    }
    return "General";
}

std::string folder_path_via_parents(const RemoteFolder& folder, const PathMaps& maps) {
    std::string path = category_root(folder.contact, folder.company, maps);
    std::vector<std::string> components{sanitize_path_component(folder.name)};
    std::unordered_set<std::string> visited;
    auto parent = folder.parent_id;
    while (parent) {
        if (!visited.insert(*parent).second) {
            log()->warn("Circular parent reference detected at folder {}", *parent);
            break;
        }
        auto it = maps.folders.find(*parent);
        if (it == maps.folders.end()) break;
        components.push_back(sanitize_path_component(it->second.name));
        parent = it->second.parent_id;
    }
    for (auto it = components.rbegin(); it != components.rend(); ++it)
        path = join_stored(path, *it);
    return path;
}

std::string local_path_for_file(const RemoteFile& file, const PathMaps& maps) {
    std::string base;
    if (file.folder_id) {
        if (auto it = maps.folders.find(*file.folder_id); it != maps.folders.end()) {
            base = folder_path_via_parents(it->second, maps);
        } else if (auto stored = maps.folder_paths.find(*file.folder_id);
                   stored != maps.folder_paths.end()) {
            base = stored->second;
        } else {
            base = category_root(file.contact, file.company, maps);
        }
    } else {
        base = category_root(file.contact, file.company, maps);
    }
    return join_stored(base, sanitize_path_component(file.name));
}

}  // namespace quorvy
