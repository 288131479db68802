#include "sync/tree/entry_lookup.h"

#include <algorithm>

#include <sys/stat.h>

#include "sync/tree/names.h"

namespace quorvy {
namespace {

std::int64_t changed_ns(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

EntryLookup::Listing* EntryLookup::listing(const std::filesystem::path& folder) {
    const std::string key = folder.string();
    ++file_system_calls_;
    const std::int64_t changed = changed_ns(folder);
    if (changed < 0) {
        forget(folder);
        return nullptr;
    }
    if (auto it = listings_.find(key); it != listings_.end()) {
        if (it->second.changed_ns == changed) return &it->second;
        forget(folder);
    }
    std::error_code ec;
    ++file_system_calls_;
    std::filesystem::directory_iterator dir(folder, ec);
    if (ec) return nullptr;
    Listing listed;
    listed.changed_ns = changed;
    for (; dir != std::filesystem::directory_iterator(); dir.increment(ec)) {
        if (ec) break;
        auto name = dir->path().filename().string();
        listed.names.emplace(name_key(name), name);
    }
    if (order_.size() >= capacity_) {
        listings_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    return &listings_.emplace(key, std::move(listed)).first->second;
}

std::optional<std::filesystem::path> EntryLookup::find(const std::filesystem::path& path) {
    auto stands = [&](const std::filesystem::path& p) {
        std::error_code ec;
        ++file_system_calls_;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    };
    // A folder the program made holds only the program's own names, spelled as asked.
    if (!path.has_parent_path() || fresh_.contains(path.parent_path().string())) {
        if (stands(path)) return path;
        return std::nullopt;
    }
    Listing* names = listing(path.parent_path());
    if (!names) {
        // A folder that cannot be listed (or is gone) may still hold the exact name.
        if (stands(path)) return path;
        return std::nullopt;
    }
    // The listing is as current as the folder's change time: what it holds stands there, and
    // a name it lacks would have changed that time.
    auto it = names->names.find(name_key(path.filename().string()));
    if (it == names->names.end()) return std::nullopt;
    return path.parent_path() / it->second;
}

void EntryLookup::note_created(const std::filesystem::path& path) {
    if (auto it = listings_.find(path.parent_path().string()); it != listings_.end()) {
        auto name = path.filename().string();
        it->second.names.emplace(name_key(name), name);
        // Our own entry changed the folder; the listing is still complete.
        it->second.changed_ns = changed_ns(path.parent_path());
    }
}

void EntryLookup::forget(const std::filesystem::path& folder) {
    const std::string key = folder.string();
    if (listings_.erase(key) > 0) order_.erase(std::find(order_.begin(), order_.end(), key));
}

}  // namespace quorvy
