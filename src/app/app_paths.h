#pragma once
// The application folders of the set-up and their creation.
#include <filesystem>
#include <string>

#include "utils/result.h"

namespace quorvy {

struct AppPaths {
    std::filesystem::path data_dir;    // roaming app data / com.quorvy.desktop (mode 0700)
    std::filesystem::path config_dir;  // the same folder as data_dir
    std::filesystem::path cache_dir;   // local app data / com.quorvy.desktop
    std::filesystem::path db_path;     // data_dir / quorvy.db
    std::filesystem::path logs_dir;    // data_dir / logs
};

// Resolves and creates the folders. Fails with "Failed to get app data dir: {}" (likewise
// config, cache) when a known folder cannot be resolved, or with the system's error text when a
// folder cannot be created.
Result<AppPaths, std::string> create_app_folders();

}  // namespace quorvy
