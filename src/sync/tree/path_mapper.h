#pragma once
// Where each remote folder and file lies in the drive: per-run lookup maps built from a changes
// response and the stored folder rows, and the relative paths ("\" separators) derived from them.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/connection.h"
#include "services/api_types.h"

namespace quorvy {

struct PathMaps {
    std::unordered_map<std::string, std::string> contact_names;  // id -> contact_folder_name
    std::unordered_map<std::string, std::string> company_names;  // id -> name as sent
    std::unordered_map<std::string, RemoteFolder> folders;       // the response's, deleted too
    std::unordered_map<std::string, std::string> folder_paths;   // stored folder rows' paths
};

// Never fails: a database failure is logged and leaves folder_paths empty. Warns (once per
// distinct set) about contacts whose folder names coincide.
PathMaps load_folder_paths(Database& db, const ChangesResponse& response);

std::string category_root(const std::optional<std::string>& contact_id,
                          const std::optional<std::string>& company_id, const PathMaps& maps);

// Walks the folder's parent chain through the response's folders up to its category root.
std::string folder_path_via_parents(const RemoteFolder& folder, const PathMaps& maps);

std::string local_path_for_file(const RemoteFile& file, const PathMaps& maps);

}  // namespace quorvy
