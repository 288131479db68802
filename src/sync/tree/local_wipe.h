#pragma once
// What sign-out needs of the drive: the wipe of the local drive data. The drive tree implements
// it.
#include <filesystem>

namespace quorvy {

class LocalWipe {
  public:
    virtual ~LocalWipe() = default;
    // Stops the sync root, removes Contacts, Companies and General below `drive_folder` and
    // empties the sync tables. Waits for a sync run in progress and holds the engine's
    // maintenance lock for writing throughout, so that no run recreates data behind it. Never
    // fails; failures are logged.
    virtual void wipe_local_data(const std::filesystem::path& drive_folder) = 0;
};

}  // namespace quorvy
