#pragma once
// What sign-out needs of the drive: the wipe of the local drive data. The drive tree implements
// it.
#include <filesystem>
#include <functional>

namespace quorvy {

class LocalWipe {
  public:
    // Answers the drive folder as it is stored now.
    using DriveFolderReader = std::function<std::filesystem::path()>;

    virtual ~LocalWipe() = default;
    // Stops the sync root, removes Contacts, Companies and General below the drive folder and
    // empties the sync tables. Waits for a sync run or a drive move in progress and holds the
    // engine's maintenance lock for writing throughout, so that no run recreates data behind
    // it. `drive_folder` is read only once the lock is held: a move that ended meanwhile has
    // put the drive elsewhere. Never fails; failures are logged.
    virtual void wipe_local_data(const DriveFolderReader& drive_folder) = 0;
};

}  // namespace quorvy
