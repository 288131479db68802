#pragma once
// The FUSE backend of the Cloud Files layer: real on-demand files on Linux. Connecting a sync
// root opens the drive folder and mounts a FUSE file system on top of it that serves the same
// files through that descriptor; placeholders are files whose state lives in user extended
// attributes (placeholder_xattrs.h). The registration record is kept on the root folder.
#include <memory>

#include "platform/cloud_files/cloud_files.h"

namespace quorvy::cloud_files {

// Whether a FUSE file system can be mounted here: /dev/fuse is usable, and either the process
// may mount (root) or fusermount3 is installed.
bool fuse_backend_usable();

std::shared_ptr<CloudFiles> make_fuse_cloud_files();

// The FUSE backend where it can work, else the unavailable one.
std::shared_ptr<CloudFiles> make_default_cloud_files();

}  // namespace quorvy::cloud_files
