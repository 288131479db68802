/*
 * Turns an existing folder directly under the drive root into a read-only placeholder: attributes
 * are cleared first, then it is converted, then locked; a missing folder is left alone.
 */
#include "sync/tree/category_container.h"

#include <filesystem>
#include <system_error>

namespace quorvy {

void make_category_container(FolderStructure& ctx, const std::string& name) {
    const auto path = ctx.absolute(name);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    (void)ctx.attributes->set_plain_directory(path);
    ctx.sync_root->convert_folder_to_placeholder(ctx.drive_root, name, "container_" + name);
    (void)ctx.attributes->set_readonly_directory(path);
}

}  // namespace quorvy
