#pragma once
// What the mount knows of the placeholder state of its empty backing files, by inode. A listing
// reads the state of every empty file it passes; the getattr calls that follow answer from here
// instead of reading the attribute again. An entry keeps the file's change time, which any
// change of the file or of its attributes moves, so an entry outlived by such a change is never
// used. The program's own state changes also drop the entry at once: two changes within one
// tick of the file system's clock leave the change time as it was.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/cloud_files/placeholder_xattrs.h"

namespace quorvy::cloud_files {

class PlaceholderStateCache {
  public:
    // The state of a plain empty file is none; an outer none means "not known".
    using Known = std::optional<StoredState>;

    // The state recorded for `ino` while its change time was `ctime`.
    std::optional<Known> find(ino_t ino, const timespec& ctime);
    // Taken before the state is read, and handed to store(): a forget() in between (the state
    // may have changed after the read) keeps the value read out.
    std::uint64_t generation();
    void store(ino_t ino, const timespec& ctime, Known state, std::uint64_t generation);
    void forget(ino_t ino);

  private:
    struct Entry {
        timespec ctime{};
        Known state;
    };
    // A bound on memory for drives of millions of files: past it the cache starts again.
    static constexpr std::size_t kMaxEntries = 1 << 20;

    std::mutex mutex_;
    std::unordered_map<ino_t, Entry> entries_;
    std::uint64_t generation_ = 0;
};

}  // namespace quorvy::cloud_files
