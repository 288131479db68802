/*
 * Moves the entries of one folder into another so that a move cut short can be undone. Each entry
 * is renamed if possible; otherwise it is copied and then deleted at its source, folders
 * recursively. A failed copy or delete ends the work at once and comes back as text with no
 * clean-up, so the tree may then be split over both places. The way back relies on the
 * copy-before-delete order to know which side still holds the whole file. A separate walk resets
 * directory marks and reports nothing.
 */
#include "sync/tree/move_tree.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvy {
namespace {

namespace fs = std::filesystem;

std::string failure(const fs::path& path, const std::error_code& ec) {
    return fmt::format("{}: {}", path.string(), ec.message());
}

}  // namespace

void reset_directory_attributes(FileAttributes& attributes, const fs::path& folder) {
    std::error_code ec;
    // The status is that of the entry itself, so a link to a folder ends here and the recursion
    // cannot leave the tree or run in a circle.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    (void)attributes.set_plain_directory(folder);
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        // A separate error code keeps one unreadable entry from ending the loop, which stops on
        // `ec`.
        std::error_code entry_ec;
        if (fs::is_directory(it->symlink_status(entry_ec))) {
            reset_directory_attributes(attributes, it->path());
        }
    }
}

Result<void, std::string> move_tree(FileOps& files, const fs::path& source,
                                    const fs::path& destination) {
    std::error_code ec;
    const auto status = fs::symlink_status(source, ec);
    if (ec) return make_unexpected(failure(source, ec));

    if (fs::is_directory(status)) {
        if (auto made = files.create_directories(destination); !made) {
            return make_unexpected(failure(destination, made.error()));
        }
        auto names = files.list_directory(source);
        if (!names) return make_unexpected(failure(source, names.error()));
        // Returning on the first failure means that the folder's removal below is reached only
        // when every listed entry has left it.
        for (const auto& name : *names) {
            if (auto moved = move_tree(files, source / name, destination / name); !moved) {
                return moved;
            }
        }
        // After the entries, whose arrival changed the folder's times.
        if (auto kept = files.copy_folder_attributes(source, destination); !kept) {
            return make_unexpected(failure(destination, kept.error()));
        }
        if (auto removed = files.remove_empty_directory(source); !removed) {
            return make_unexpected(failure(source, removed.error()));
        }
        return {};
    }

    // A bare file name has an empty parent path, for which there is no folder to create.
    if (destination.has_parent_path()) {
        if (auto made = files.create_directories(destination.parent_path()); !made) {
            return make_unexpected(failure(destination.parent_path(), made.error()));
        }
    }
    if (fs::is_symlink(status)) {
        // A link is replaced like a file would be, but never followed.
        if (auto cleared = files.remove_file(destination); !cleared) {
            return make_unexpected(failure(destination, cleared.error()));
        }
        if (auto copied = files.copy_symlink(source, destination); !copied) {
            return make_unexpected(failure(source, copied.error()));
        }
    } else if (auto copied = files.copy_file(source, destination); !copied) {
        return make_unexpected(failure(source, copied.error()));
    }
    // Deleted only after the copy has succeeded: at any failure up to here the source is still
    // complete, which move_entries_back depends on.
    if (auto removed = files.remove_file(source); !removed) {
        return make_unexpected(failure(source, removed.error()));
    }
    return {};
}

Result<void, std::string> move_entry(FileOps& files, const fs::path& source,
                                     const fs::path& destination) {
    // The reason for a failed rename is dropped. Across file systems, for example, a rename cannot
    // work but copying can, and if copying fails too, its error is the one reported.
    if (files.rename_replace(source, destination)) return {};
    return move_tree(files, source, destination);
}

Result<void, std::string> move_entries(FileOps& files, const fs::path& from, const fs::path& to) {
    if (auto made = files.create_directories(to); !made) {
        return make_unexpected(failure(to, made.error()));
    }
    auto names = files.list_directory(from);
    if (!names) return make_unexpected(failure(from, names.error()));
    for (const auto& name : *names) {
        if (auto moved = move_entry(files, from / name, to / name); !moved) return moved;
    }
    return {};
}

Result<void, std::string> move_entries_back(FileOps& files, const fs::path& to,
                                            const fs::path& from) {
    if (auto made = files.create_directories(from); !made) {
        return make_unexpected(failure(from, made.error()));
    }
    auto names = files.list_directory(to);
    if (!names) return make_unexpected(failure(to, names.error()));
    for (const auto& name : *names) {
        const auto moved = to / name;
        const auto original = from / name;
        std::error_code ec;
        // Looks at the entry itself, so a link whose target is gone still counts as an original
        // that is present.
        const auto original_status = fs::symlink_status(original, ec);
        if (!fs::exists(original_status)) {
            if (auto back = move_entry(files, moved, original); !back) return back;
            continue;
        }
        const auto moved_status = fs::symlink_status(moved, ec);
        if (fs::is_directory(moved_status) && fs::is_directory(original_status)) {
            if (auto back = move_entries_back(files, moved, original); !back) return back;
            if (auto removed = files.remove_empty_directory(moved); !removed) {
                return make_unexpected(failure(moved, removed.error()));
            }
            continue;
        }
        if (fs::is_directory(moved_status) || fs::is_directory(original_status)) {
            // Never the case for entries this move made; left alone rather than guessed at.
            return make_unexpected(failure(original, std::make_error_code(std::errc::file_exists)));
        }
        // The original is still there, so its deletion never happened and it is complete; moving
        // the copy over it could replace good content with a partial file.
        if (auto dropped = files.remove_file(moved); !dropped) {
            return make_unexpected(failure(moved, dropped.error()));
        }
    }
    return {};
}

}  // namespace quorvy
