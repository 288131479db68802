#pragma once
// "Does something stand at this path?" as a case-insensitive drive would answer it: the exact
// name, else a name in the parent folder that differs only in letter case. Listings of recently
// asked parents are kept (a bounded number) with the folder's change time, so that a build
// asking once per file lists each folder once, not once per file, and still sees entries that
// others made since (they change the folder's time). While a folder's listing is current it
// answers for every name in it: one stat of the folder per question, no lstat of the name.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quorvy {

class EntryLookup {
  public:
    explicit EntryLookup(std::size_t cached_folders = 256) : capacity_(cached_folders) {}

    // The path of the entry standing at `path` (its own spelling), or none.
    std::optional<std::filesystem::path> find(const std::filesystem::path& path);
    // Tells the cache that the program made an entry at `path`.
    void note_created(const std::filesystem::path& path);
    // A folder the program created in this run: whatever stands in it was put there by the
    // program, under its exact name, so it is never listed.
    void mark_fresh(const std::filesystem::path& folder) { fresh_.insert(folder.string()); }
    void forget(const std::filesystem::path& folder);
    // How many stat, lstat and folder reads the lookups made so far.
    std::size_t file_system_calls() const { return file_system_calls_; }

  private:
    struct Listing {
        std::unordered_map<std::string, std::string> names;  // key -> name
        std::int64_t changed_ns = 0;                         // the folder's mtime when listed
    };
    Listing* listing(const std::filesystem::path& folder);

    std::size_t capacity_;
    std::unordered_map<std::string, Listing> listings_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> fresh_;
    std::size_t file_system_calls_ = 0;
};

}  // namespace quorvy
