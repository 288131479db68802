/*
 * Works out where the application keeps its data, cache and logs and makes those folders at start.
 * Both known folders are resolved before anything is created, and the first failure ends the work
 * with its text as the error. The database gets only a path here, not a file.
 */
#include "app/app_paths.h"

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace quorvy {
namespace {

// A folder that already exists is no error, so later starts pass through here unchanged.
Result<void, std::string> create_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
    return {};
}

}  // namespace

Result<AppPaths, std::string> create_app_folders() {
    const auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return make_unexpected(std::string("Failed to get app data dir: unknown path"));
    const auto local = platform::local_app_data_dir();
    if (!local) return make_unexpected(std::string("Failed to get app cache dir: unknown path"));

    AppPaths paths;
    paths.data_dir = *roaming / platform::kAppIdentifier;
    paths.config_dir = paths.data_dir;
    paths.cache_dir = *local / platform::kAppIdentifier;
    for (const auto* dir : {&paths.data_dir, &paths.config_dir, &paths.cache_dir}) {
        if (auto made = create_dir(*dir); !made) return make_unexpected(made.error());
    }
    // The data folder holds the database and, at times, a live authorisation code.
    std::error_code ec;
    // Replacing the mode, not adding to it, also removes group and other access from a folder that
    // already existed.
    std::filesystem::permissions(paths.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    paths.logs_dir = paths.data_dir / "logs";
    if (auto made = create_dir(paths.logs_dir); !made) return make_unexpected(made.error());
    paths.db_path = paths.data_dir / "quorvy.db";
    return paths;
}

}  // namespace quorvy
