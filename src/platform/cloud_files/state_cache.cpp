/*
 * Answers lookups from one map behind a mutex. A caller takes generation(), reads the state, then
 * hands that number to store(), which drops the value if a forget() ran in between.
 */
#include "platform/cloud_files/state_cache.h"

namespace quorvy::cloud_files {

std::optional<PlaceholderStateCache::Known> PlaceholderStateCache::find(ino_t ino,
                                                                        const timespec& ctime) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(ino);
    if (it == entries_.end() || it->second.ctime.tv_sec != ctime.tv_sec ||
        it->second.ctime.tv_nsec != ctime.tv_nsec) {
        return std::nullopt;
    }
    return it->second.state;
}

std::uint64_t PlaceholderStateCache::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

void PlaceholderStateCache::store(ino_t ino, const timespec& ctime, Known state,
                                  std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // The counter covers the whole map, so forgetting inode 7 also turns away a pending store for
    // inode 9; that costs another read, not a stale answer.
    if (generation != generation_) return;
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[ino] = Entry{ctime, std::move(state)};
}

void PlaceholderStateCache::forget(ino_t ino) {
    std::lock_guard lock(mutex_);
    ++generation_;
    entries_.erase(ino);
}

}  // namespace quorvy::cloud_files
