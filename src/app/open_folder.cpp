/*
 * Makes sure a path is a directory before the opener gets it.
 */
#include "app/open_folder.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "app/desktop.h"

namespace quorvy {

Result<void, std::string> open_folder(Opener& opener, const std::string& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        std::filesystem::create_directories(folder, ec);  // a failure shows below
    // This overload returns false on an error, so a failed creation ends here too; a link to a
    // directory passes.
    if (!std::filesystem::is_directory(folder, ec)) {
        return make_unexpected(fmt::format("Not a directory: {}", folder));
    }
    return opener.open_directory(folder);
}

}  // namespace quorvy
