/*
 * Walks a chosen folder recursively and later answers whether a given path lies directly in such a
 * folder. scan_directory handles the top level and hands each sub-folder to collect_folder_files,
 * which calls itself for deeper levels and returns a flat file list with sums. Both use
 * for_each_entry, which turns each raw entry into an Entry before a callback judges it. The first
 * error at any depth travels back up in place of a partial listing. ScannedFolderRegistry keeps
 * canonical paths under a mutex, and its checks look up a path's canonical parent there, so
 * remember must have run first.
 */
#include "capture/bulk_scan.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <system_error>

#include "utils/mime_type.h"
#include "utils/utf8.h"

namespace quorvy::capture {
namespace {

namespace fs = std::filesystem;

// Skip is also the starting value, so an entry that describe leaves early falls through both kind
// tests of the callbacks and is passed over without an error.
enum class EntryKind { Skip, Directory, File };

struct Entry {
    EntryKind kind = EntryKind::Skip;
    std::string name;  // valid UTF-8, or "unknown"
    bool name_valid = true;
    // The native path, kept unconverted so that a nested walk can open the directory even when its
    // name is not UTF-8; only the records handed out carry a lossy text form.
    fs::path path;
    std::uint64_t size = 0;
};

// What the listing says of one entry. Links are skipped whatever they point to; so is anything
// that is neither a directory nor a regular file (sockets, pipes, devices).
Entry describe(const fs::directory_entry& entry) {
    Entry out;
    std::error_code ec;
    // symlink_status looks at the link itself. A following status call would report the target's
    // kind, and a link to a parent directory could then make the recursion endless.
    const auto status = entry.symlink_status(ec);
    if (ec || fs::is_symlink(status)) return out;
    const std::string raw = entry.path().filename().string();
    out.name_valid = is_valid_utf8(raw);
    out.name = out.name_valid ? raw : "unknown";
    out.path = entry.path();
    if (fs::is_directory(status)) {
        out.kind = EntryKind::Directory;
    } else if (fs::is_regular_file(status)) {
        out.kind = EntryKind::File;
        const auto size = entry.file_size(ec);
        // On failure file_size returns the largest value of its type, which would wreck the sums,
        // so an unreadable size counts as 0 and the file stays in the list.
        out.size = ec ? 0 : size;
    }
    return out;
}

// Works from the raw file name, not entry.name, because "unknown" has lost the extension. For
// "report.pdf" the last dot is at 6, "pdf" is valid UTF-8, and the type is guessed. A name without
// a dot, with its only dot at the front, or with an extension that is not UTF-8 keeps the generic
// type.
ScannedFile scanned_file(const Entry& entry) {
    const std::string raw = entry.path.filename().string();
    const auto dot = raw.find_last_of('.');
    std::string mime = "application/octet-stream";
    if (dot != std::string::npos && dot != 0 && is_valid_utf8(raw.substr(dot + 1))) {
        mime = guess_mime_type(raw);
    }
    return ScannedFile{entry.name, lossy_utf8(entry.path.string()), entry.size, std::move(mime)};
}

bool hidden(const std::string& name) {
    return !name.empty() && name.front() == '.';
}

// Calls `visit` for each entry in listing order; the first failure of the listing ends it.
template <class OpenError, class Visit>
Result<void, std::string> for_each_entry(const fs::path& dir, OpenError open_error, Visit visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return make_unexpected(open_error(ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failed increment may also turn the iterator into the end iterator and finish the loop
        // by itself, so the check after the loop is what tells a failure from a normal end.
        if (ec) break;
        // An error from the callback is returned unchanged, which is how a nested folder's message
        // reaches the outermost caller with its own path in it.
        if (auto done = visit(describe(*it)); !done) return done;
    }
    if (ec) return make_unexpected(fmt::format("Failed to read entry: {}", ec.message()));
    return {};
}

}  // namespace

Result<FolderFiles, std::string> collect_folder_files(const std::string& path) {
    FolderFiles folder;
    const auto open_error = [&](const std::string& reason) {
        return fmt::format("Failed to read directory {}: {}", path, reason);
    };
    auto listed = for_each_entry(fs::path(path), open_error,
                                 [&](const Entry& entry) -> Result<void, std::string> {
                                     if (entry.kind == EntryKind::Directory) {
                                         // A directory whose name is not UTF-8 is walked: its
                                         // "unknown" has no dot.
                                         if (entry.name_valid && hidden(entry.name)) return {};
                                         auto nested = collect_folder_files(entry.path.string());
                                         // One unreadable sub-folder fails the whole collection;
                                         // the files gathered so far are dropped with `folder`.
                                         if (!nested)
                                             return make_unexpected(std::move(nested.error()));
                                         for (auto& file : nested->files)
                                             folder.files.push_back(std::move(file));
                                         // The extra 1 is the nested folder itself. For A/B/C, C
                                         // returns 0, B gets 0 + 1 = 1 and A gets 1 + 1 = 2, so
                                         // the count covers every walked depth below the starting
                                         // folder but not that folder.
                                         folder.subfolder_count += nested->subfolder_count + 1;
                                         folder.total_size += nested->total_size;
                                     } else if (entry.kind == EntryKind::File) {
                                         if (hidden(entry.name)) return {};
                                         folder.files.push_back(scanned_file(entry));
                                         folder.total_size += entry.size;
                                     }
                                     return {};
                                 });
    if (!listed) return make_unexpected(std::move(listed.error()));
    return folder;
}

Result<ScanResult, std::string> scan_directory(const std::string& path) {
    std::error_code ec;
    // The error code is only there to keep the call from throwing: a missing or unreadable path
    // gives false and ends in the same message as a plain file.
    if (!fs::is_directory(fs::path(path), ec)) {
        return make_unexpected(fmt::format("Path is not a directory: {}", path));
    }
    ScanResult result;
    auto listed = for_each_entry(
        fs::path(path),
        [](const std::string& reason) {
            return fmt::format("Failed to read directory: {}", reason);
        },
        [&](const Entry& entry) -> Result<void, std::string> {
            if (entry.kind == EntryKind::Directory) {
                if (hidden(entry.name)) return {};
                auto files = collect_folder_files(entry.path.string());
                if (!files) return make_unexpected(std::move(files.error()));
                // The size has to be read before the vector is moved into the ScannedFolder below;
                // afterwards it would no longer be reliable.
                result.total_files += static_cast<std::uint32_t>(files->files.size());
                result.total_size += files->total_size;
                result.folders.push_back(ScannedFolder{entry.name, lossy_utf8(entry.path.string()),
                                                       std::move(files->files),
                                                       files->subfolder_count, files->total_size});
            } else if (entry.kind == EntryKind::File) {
                if (hidden(entry.name)) return {};
                result.root_files.push_back(scanned_file(entry));
                result.total_files += 1;
                result.total_size += entry.size;
            }
            return {};
        });
    if (!listed) return make_unexpected(std::move(listed.error()));
    return result;
}

}  // namespace quorvy::capture

namespace quorvy::capture {

void ScannedFolderRegistry::remember(const std::string& folder) {
    std::error_code ec;
    // Resolved before the lock is taken, so that slow disk access does not hold up other threads.
    // A folder that cannot be resolved is not remembered, and a repeated one changes nothing
    // because the set holds each path once.
    const auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return;
    std::lock_guard lock(mutex_);
    folders_.insert(canonical.string());
}

std::optional<std::filesystem::path> folder_of_file(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(file);
    const auto status = fs::symlink_status(path, ec);
    // The status is that of the path itself, so a link fails here even when it points to a regular
    // file. A missing file is let through.
    if (!fs::is_regular_file(status) && status.type() != fs::file_type::not_found)
        return std::nullopt;
    const auto name = path.filename();
    // For these names parent_path, which only cuts text, would not give the containing folder:
    // "/a/b/.." would yield "/a/b".
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // The status call may have left an error for a missing file, which must not be taken for a
    // failure of the next step.
    ec.clear();
    auto parent =
        fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    if (ec) return std::nullopt;
    return parent;
}

bool ScannedFolderRegistry::holds_root_file(const std::string& file) const {
    // A file deleted since the scan passes here and fails at its read, like any vanished file.
    const auto parent = folder_of_file(file);
    if (!parent) return false;
    std::lock_guard lock(mutex_);
    return folders_.count(parent->string()) > 0;
}

bool ScannedFolderRegistry::holds_folder(const std::string& folder) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(folder);
    const auto status = fs::symlink_status(path, ec);
    fs::path parent;
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return false;
        // Resolving the whole path first removes "..", links in upper levels and a trailing
        // separator, so "/scan/A/../B" is judged by "/scan". A deeper folder such as "/scan/A/B"
        // gives "/scan/A" and is refused unless that was remembered too.
        parent = fs::canonical(path, ec).parent_path();
    } else {
        const auto name = path.filename();
        if (name.empty() || name == "." || name == "..") return false;
        // A missing folder cannot be made canonical, so only its parent is resolved and the last
        // name is cut off as text, after the names that would mislead this were refused above.
        parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    }
    if (ec) return false;
    std::lock_guard lock(mutex_);
    return folders_.count(parent.string()) > 0;
}

}  // namespace quorvy::capture
