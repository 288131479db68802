#pragma once
// Moving the drive folder while the program runs (set_drive_folder): the sync engine is kept out
// of the drive for the whole move, the watcher and the on-demand drive are stopped, every entry
// of the old folder moves into the new one, the setting (with the queued changes' paths) is
// stored, and everything starts again at the new folder. A failed move leaves the drive where it
// was, with everything running there again.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "utils/result.h"

namespace quorvy {

class Database;
class EventSink;
class FileAttributes;
class FileOps;
class SyncEngine;

// What a move stops and starts besides the engine.
class DriveMovePorts {
  public:
    virtual ~DriveMovePorts() = default;
    // stop_watching: the local watcher no longer reports changes.
    virtual void stop_watcher() = 0;
    // Gives the watcher slot `folder` and starts the watcher there (start_file_watcher, which
    // logs its own outcome).
    virtual void start_watcher(const std::filesystem::path& folder) = 0;
    // Takes the on-demand drive at `folder` down, so that what remains in the folder are the
    // plain backing files, which move without being downloaded.
    virtual void stop_drive(const std::filesystem::path& folder) = 0;
    // Brings the on-demand drive up at `folder` (the sync root starts there and leftover stub
    // files become placeholders); its outcome is logged, not answered.
    virtual void start_drive(const std::filesystem::path& folder) = 0;
    // Rebuilds the drive's root folders at `folder`; the failure is the system's text.
    virtual Result<void, std::string> ensure_drive_structure(
        const std::filesystem::path& folder) = 0;
};

struct DriveRelocationParts {
    std::shared_ptr<Database> db;
    // The maintenance lock and the drive root.
    std::shared_ptr<SyncEngine> engine;
    std::shared_ptr<FileOps> files;
    std::shared_ptr<FileAttributes> attributes;
    std::shared_ptr<DriveMovePorts> ports;
    // The page's event sink, or null while there is none.
    std::function<EventSink*()> events;
};

inline constexpr const char* kMoveInProgress = "A drive folder move is already in progress";

class DriveRelocation {
  public:
    explicit DriveRelocation(DriveRelocationParts parts);

    // set_drive_folder's body; the failure is the command's text. `path` is stored and used
    // exactly as given. Refused before anything happens: a second call while one runs
    // (kMoveInProgress), a path that is not absolute, a target inside the current drive folder,
    // a target that is not empty.
    Result<void, std::string> set_drive_folder(const std::string& path);

  private:
    Result<void, std::string> store_same_folder(const std::string& path);
    Result<void, std::string> move(const std::string& old_folder, const std::string& path);
    void emit(const char* event, const std::string& payload);

    DriveRelocationParts parts_;
    std::atomic<bool> moving_{false};
};

// Whether `a` and `b` name the same folder: their canonical paths when both exist, else their
// lexically normal forms (a trailing separator and repeated separators do not matter). Letter
// case always matters, as it does to the file system.
bool same_drive_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `inner` lies below `outer` (links in the existing part of either path resolved).
bool is_inside_folder(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace quorvy
