#pragma once
// Where each remote folder and file lies in the drive: per-run lookup maps built from a changes
// response and the stored folder rows, and the relative paths ("\" separators) derived from them.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/connection.h"
#include "services/api_types.h"

namespace quorvy {

struct PathMaps {
    std::unordered_map<std::string, std::string> contact_names;  // id -> contact_folder_name
    std::unordered_map<std::string, std::string> company_names;  // id -> name as sent
    // The response's folders, deleted too; the last record of an id wins, and a parent chain
    // that returns to a folder is cut there (that folder's parent is dropped).
    std::unordered_map<std::string, RemoteFolder> folders;
    std::unordered_map<std::string, std::string> folder_paths;   // stored folder rows' paths
    std::unordered_map<std::string, std::string> contact_paths;  // stored category rows' paths
};

// Never fails: a database failure is logged and leaves the stored paths empty. Warns (once per
// distinct set) about contacts whose folder names coincide, and about each cut parent cycle.
PathMaps load_folder_paths(Database& db, const ChangesResponse& response);

// The folder of the record's owner: its contact's (by the response's name, else its stored
// category folder), its company's, or General. None when the contact is known neither way: such
// a record has no place in the drive yet.
std::optional<std::string> category_root(const std::optional<std::string>& contact_id,
                                         const std::optional<std::string>& company_id,
                                         const PathMaps& maps);

// Walks the folder's parent chain through the response's folders up to its category root.
// None when the owner at the top of the chain is unknown.
std::optional<std::string> folder_path_via_parents(const RemoteFolder& folder,
                                                   const PathMaps& maps);

std::optional<std::string> local_path_for_file(const RemoteFile& file, const PathMaps& maps);

// The response's records with one record per id, the last one sent, in the order of those last
// records; folders as the maps hold them (cycles cut).
std::vector<const RemoteFolder*> last_folder_records(const ChangesResponse& response,
                                                     const PathMaps& maps);
std::vector<const RemoteFile*> last_file_records(const std::vector<RemoteFile>& files);

// The error text of a record skipped for an unknown owner.
std::string unknown_owner_message(const std::optional<std::string>& contact_id);

}  // namespace quorvy
