/*
 * Turns the folders, contacts and companies of a changes response, together with paths stored by
 * earlier runs, into drive-relative paths. load_folder_paths has to run first: it fills a PathMaps
 * with the parent cycles already cut, and the path functions then only read it. A file's path
 * rests on its folder's, a folder's on its chain of parents, and both begin at category_root,
 * whose empty result is passed up to the caller. The one state kept between calls is the signature
 * of the last contact-name collision, guarded by a mutex.
 */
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

// Names are compared exactly: names that differ only in letter case are two folders on Linux.
void check_collisions(const std::vector<RemoteContact>& contacts) {
    // The key is the sanitized name, so two different names that sanitize to the same folder name
    // also count as a collision.
    std::map<std::string, std::vector<std::string>> by_key;
    for (const auto& contact : contacts)
        by_key[sanitize_path_component(contact_folder_name(contact))].push_back(contact.id);
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (auto& [key, ids] : by_key) {
        if (ids.size() < 2) continue;
        // Sorted so that the signature does not depend on the order in which the response lists
        // the contacts.
        std::sort(ids.begin(), ids.end());
        groups.emplace_back(key, ids);
    }
    // The last signature stays as it is here, so a set that disappears and comes back unchanged is
    // not reported again.
    if (groups.empty()) return;
    std::sort(groups.begin(), groups.end());
    // Contacts "b" and "a" that share the folder "Anna" give "Anna=a,b"; further groups follow
    // after a ";".
    std::string signature;
    for (const auto& [key, ids] : groups) {
        if (!signature.empty()) signature += ';';
        signature += key + "=" + fmt::format("{}", fmt::join(ids, ","));
    }
    // Comparing and storing happen under one lock, so two runs at the same time cannot both report
    // the same set.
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

// Cuts every parent cycle among the response's folders at its first repeat: walking up from
// each folder in turn, the first folder met twice loses its parent and becomes the top of the
// chain, so that every path ends and each folder of the cycle is made once.
void cut_parent_cycles(std::unordered_map<std::string, RemoteFolder>& folders,
                       const std::vector<RemoteFolder>& order) {
    // Folders whose way up is known to end. A later walk stops on reaching one, so no chain is
    // followed twice.
    std::unordered_set<std::string> settled;
    // Starts follow the response's order, not the map's unspecified one, so the same response is
    // cut at the same folder each time.
    for (const auto& start : order) {
        std::vector<std::string> chain;
        std::unordered_set<std::string> on_chain;
        std::optional<std::string> current = start.id;
        while (current && !settled.contains(*current)) {
            auto it = folders.find(*current);
            // A parent that the response does not hold ends the chain.
            if (it == folders.end()) break;
            if (!on_chain.insert(*current).second) {
                log()->warn("Circular parent reference detected at folder {}", *current);
                // With A under B, B under C and C under A, a walk from A meets A again and drops
                // its parent, which leaves A, then C inside A, then B inside C.
                it->second.parent_id.reset();
                break;
            }
            chain.push_back(*current);
            current = it->second.parent_id;
        }
        settled.insert(chain.begin(), chain.end());
    }
}

}  // namespace

namespace {

// Indexes of the last record of each id, in order.
template <typename Record>
std::vector<std::size_t> last_of_each_id(const std::vector<Record>& records) {
    // The keys are views into the records, which must stay unchanged while this map is in use.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < records.size(); ++i) last.insert_or_assign(records[i].id, i);
    std::vector<std::size_t> kept;
    kept.reserve(last.size());
    // The second pass restores the order: ids a, b, a have their last records at 2 and 1, and the
    // result is 1, 2.
    for (std::size_t i = 0; i < records.size(); ++i)
        if (last.at(records[i].id) == i) kept.push_back(i);
    return kept;
}

}  // namespace

std::vector<const RemoteFolder*> last_folder_records(const ChangesResponse& response,
                                                     const PathMaps& maps) {
    // The pointers lead into maps.folders and hold only while the maps live and keep these
    // entries. The maps must come from the same response, since at() throws for an id they lack.
    std::vector<const RemoteFolder*> kept;
    for (std::size_t i : last_of_each_id(response.folders))
        kept.push_back(&maps.folders.at(response.folders[i].id));
    return kept;
}

std::vector<const RemoteFile*> last_file_records(const std::vector<RemoteFile>& files) {
    // The pointers lead into the caller's vector, which must outlive them and not be resized.
    std::vector<const RemoteFile*> kept;
    for (std::size_t i : last_of_each_id(files)) kept.push_back(&files[i]);
    return kept;
}

std::string unknown_owner_message(const std::optional<std::string>& contact_id) {
    return fmt::format("Owner unknown: contact {} is not known yet; skipped until it is",
                       contact_id.value_or(""));
}

PathMaps load_folder_paths(Database& db, const ChangesResponse& response) {
    PathMaps maps;
    for (const auto& folder : response.folders) maps.folders.insert_or_assign(folder.id, folder);
    // Needs the complete folder map, and must come before any path is built from it.
    cut_parent_cycles(maps.folders, response.folders);
    // A failure here costs only the fallback for contacts that the response does not name.
    if (auto rows = db.list_category_states(); !rows) {
        log()->warn("Failed to load category paths from sync_state: {}", rows.error().to_string());
    } else {
        for (auto& row : *rows) {
            if (row.contact_id && row.local_path && !row.local_path->empty())
                maps.contact_paths.insert_or_assign(*row.contact_id, std::move(*row.local_path));
        }
    }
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

std::optional<std::string> category_root(const std::optional<std::string>& contact_id,
                                         const std::optional<std::string>& company_id,
                                         const PathMaps& maps) {
    // The contact is looked at first, so a record with both a contact and a company lies under its
    // contact.
    if (contact_id) {
        if (auto it = maps.contact_names.find(*contact_id); it != maps.contact_names.end())
            return join_stored("Contacts", sanitize_path_component(it->second));
        // The stored path is returned whole, neither joined to "Contacts" nor sanitized again.
        if (auto it = maps.contact_paths.find(*contact_id); it != maps.contact_paths.end())
            return it->second;
        // A folder named after the id would be one no category row tracks.
        return std::nullopt;
    }
    if (company_id) {
        auto it = maps.company_names.find(*company_id);
        // An unknown company is placed under its id, so unlike a contact a company always yields a
        // folder.
        return join_stored(
            "Companies",
            sanitize_path_component(it != maps.company_names.end() ? it->second : *company_id));
    }
    return std::string("General");
}

std::optional<std::string> folder_path_via_parents(const RemoteFolder& folder,
                                                   const PathMaps& maps) {
    // Collected from the folder upwards and joined in reverse: C inside B inside A, with no owner,
    // is gathered as C, B, A and becomes "General\A\B\C".
    std::vector<std::string> components{sanitize_path_component(folder.name)};
    std::unordered_set<std::string> visited{folder.id};
    auto parent = folder.parent_id;
    while (parent) {
        // Cycles are cut when the maps are loaded; this only guards a record from elsewhere.
        if (!visited.insert(*parent).second) {
            log()->warn("Circular parent reference detected at folder {}", *parent);
            break;
        }
        auto it = maps.folders.find(*parent);
        if (it == maps.folders.end()) break;
        components.push_back(sanitize_path_component(it->second.name));
        parent = it->second.parent_id;
    }
    // The owner is read from the folder the walk began with, not from the ancestors it passed.
    auto path = category_root(folder.contact, folder.company, maps);
    if (!path) return std::nullopt;
    for (auto it = components.rbegin(); it != components.rend(); ++it)
        *path = join_stored(*path, *it);
    return path;
}

std::optional<std::string> local_path_for_file(const RemoteFile& file, const PathMaps& maps) {
    std::optional<std::string> base;
    if (file.folder_id) {
        if (auto it = maps.folders.find(*file.folder_id); it != maps.folders.end()) {
            // When this folder's owner is unknown the result stays empty; the stored path is not
            // tried instead.
            base = folder_path_via_parents(it->second, maps);
        } else if (auto stored = maps.folder_paths.find(*file.folder_id);
                   stored != maps.folder_paths.end()) {
            base = stored->second;
        } else {
            // A folder known neither from the response nor from a stored row leaves the file
            // directly in its owner's folder.
            base = category_root(file.contact, file.company, maps);
        }
    } else {
        base = category_root(file.contact, file.company, maps);
    }
    if (!base) return std::nullopt;
    return join_stored(*base, sanitize_path_component(file.name));
}

}  // namespace quorvy
