#pragma once
// The backend used wherever on-demand files cannot work: every operation that needs a sync root
// refuses at once with Unavailable (no waiting, no retries), so the engine falls back to legacy
// stub files. Queries still answer for what is on disk: nothing here is ever a placeholder.
#include <memory>

#include "platform/cloud_files/cloud_files.h"

namespace quorvy::cloud_files {

std::shared_ptr<CloudFiles> make_unavailable_cloud_files();

}  // namespace quorvy::cloud_files
