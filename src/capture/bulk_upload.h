#pragma once
// Bulk upload of a reviewed plan: each kept sub-folder is scanned again and uploaded file by
// file into one new remote folder of its contact or company; the root files optionally go up
// without folder or contact. Progress goes out after every step; single failures never end the
// run.
#include <functional>

#include "capture/bulk_scan.h"
#include "capture/capture_records.h"
#include "services/api_client.h"
#include "services/transfer_client.h"

namespace quorvy {
class Database;
}

namespace quorvy::capture {

using ProgressSink = std::function<void(const BulkUploadProgress&)>;

struct BulkUploadContext {
    ApiClient& api;
    Database* db = nullptr;  // activity rows; none writes nothing
    ProgressSink progress;   // may be empty
    TransferSettings transfer{};
    // Root files are sent, and assignments' folders re-scanned, only when they lie directly in
    // a folder this registry remembers.
    const ScannedFolderRegistry* scanned = nullptr;
};

BulkUploadResult execute_bulk_upload(const BulkUploadContext& context,
                                     const ExecuteBulkUploadRequest& request);

}  // namespace quorvy::capture
