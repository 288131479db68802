/*
 * Carries out a bulk upload in two passes: first every kept assignment is checked against the
 * registry and listed again, then the files go up one after another, assignments before root
 * files. Listing everything first fixes the file and byte totals before the first progress event.
 * Run holds the counters, the error list and the progress record for one execution, and its
 * helpers update them around each upload. Failures are collected in the error list while the loop
 * moves on, and the result receives that list at the end.
 */
#include "capture/bulk_upload.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "capture/bulk_scan.h"
#include "capture/upload.h"
#include "database/connection.h"
#include "services/api_paths.h"
#include "services/api_writers.h"
#include "utils/logger.h"

namespace quorvy::capture {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::capture::bulk_upload">;

// Borrows its assignment from the request, so the request has to outlive the job; the files are
// the job's own.
struct BulkUploadJob {
    const UploadAssignment* assignment = nullptr;
    std::vector<ScannedFile> files;
};

// Good for a single execution: counters and errors start at zero with the object and are not reset
// by execute. It keeps a reference to the context, which must therefore outlive it.
class Run {
  public:
    Run(const BulkUploadContext& context) : context_(context) {}

    BulkUploadResult execute(const ExecuteBulkUploadRequest& request) {
        log()->info("Executing bulk upload: {} assignments, root_files={}",
                    request.assignments.size(), request.upload_root_files);
        // Must come before the first event and the first upload. With folders of 3 and 2 files and
        // 1 root file, files_total is 6 from the first event on.
        std::vector<BulkUploadJob> jobs = rescan(request.assignments);
        if (request.upload_root_files) count(request.root_files);
        // Errors found while listing are withheld from this opening event; they go out with the
        // next one, which carries the full list.
        emit("uploading", std::nullopt, std::nullopt, /*with_errors=*/false);

        for (const BulkUploadJob& job : jobs) upload_job(job);
        if (request.upload_root_files) {
            for (const ScannedFile& file : request.root_files) {
                // Sent before the transfer, so the event names the file being worked on while the
                // completed counters still cover only the files before it.
                emit("uploading", std::string("Root files"), file.name, true);
                // Starts out as the refusal, so a file that the registry does not confirm takes
                // the same failure path below as a failed transfer.
                Result<std::string, std::string> id =
                    make_unexpected(fmt::format("Not a file of the scanned folder: {}", file.path));
                // The path comes from the request, so it is checked right before it is used.
                // Without a registry every root file is refused.
                if (context_.scanned != nullptr && context_.scanned->holds_root_file(file.path)) {
                    id = upload_new_file(context_.api, file, std::nullopt, std::nullopt,
                                         std::nullopt, context_.transfer);
                }
                if (!id) {
                    log()->error("Failed to upload root file {}: {}", file.name, id.error());
                    failed(file, id.error());
                } else {
                    uploaded(file, *id);
                }
                attempted(file);
            }
        }
        emit("complete", std::nullopt, std::nullopt, true);
        log()->info("Bulk upload complete: {} uploaded, {} failed, {} folders created",
                    result_.files_uploaded, result_.files_failed, result_.folders_created);
        // The error list is kept apart from result_ during the run because events copy it; it is
        // joined to the result only here.
        result_.errors = errors_;
        return result_;
    }

  private:
    std::vector<BulkUploadJob> rescan(const std::vector<UploadAssignment>& assignments) {
        std::vector<BulkUploadJob> jobs;
        for (const UploadAssignment& assignment : assignments) {
            // A skipped assignment adds nothing to the totals and leaves no error.
            if (assignment.skip) continue;
            if (context_.scanned == nullptr ||
                !context_.scanned->holds_folder(assignment.folder_path)) {
                const std::string text =
                    fmt::format("Not a folder of the scanned folder: {}", assignment.folder_path);
                log()->error("Refused to re-scan folder {}: {}", assignment.folder_name, text);
                // A refused folder is reported under its own name and path in the fields meant for
                // a file. It does not raise files_failed, which counts single files.
                errors_.push_back({assignment.folder_name, assignment.folder_path, text});
                continue;
            }
            // Listing again picks up files added or removed since the plan was made; the request
            // supplies only the folder's path, not its file list.
            auto scan = scan_directory(assignment.folder_path);
            if (!scan) {
                log()->error("Failed to re-scan folder {}: {}", assignment.folder_name,
                             scan.error());
                errors_.push_back({assignment.folder_name, assignment.folder_path, scan.error()});
                continue;
            }
            // The pointer refers to the element in the request, since the loop variable is a
            // reference. Files directly in the folder come first, then those of its sub-folders,
            // all in one flat list, so the local nesting is not rebuilt remotely.
            BulkUploadJob job{&assignment, std::move(scan->root_files)};
            for (auto& folder : scan->folders) {
                for (auto& file : folder.files) job.files.push_back(std::move(file));
            }
            // Counted before the job is moved into the list, while its files are still in place.
            count(job.files);
            jobs.push_back(std::move(job));
        }
        return jobs;
    }

    void count(const std::vector<ScannedFile>& files) {
        progress_.files_total += static_cast<std::uint32_t>(files.size());
        // Uses the listed sizes, the same ones attempted adds later, so both byte figures stay
        // comparable even if a file changes on disk in between. Root files bring their size from
        // the request.
        for (const auto& file : files) progress_.bytes_total += file.size;
    }

    // The remote folder has to exist before any file goes up, because each upload passes its id.
    // The contact or company is worked out once and used for the folder and all its files.
    void upload_job(const BulkUploadJob& job) {
        const UploadAssignment& a = *job.assignment;
        const UploadOwner owner = route_contact(a.contact_id, a.contact_type);
        nlohmann::json body{{"name", a.folder_name}, {"visibility", a.visibility}};
        put_when_known(body, "contactId", owner.contact_id);
        put_when_known(body, "companyId", owner.company_id);
        auto created = context_.api.api_post<ApiResponse<CreatedFolder>>(api_paths::kFolders, body);
        if (!created) {
            const std::string text = fmt::format("Failed to create folder: {}", created.error());
            log()->error("Failed to create folder {}: {}", a.folder_name, text);
            errors_.push_back(
                {a.folder_name, a.folder_path, fmt::format("Failed to create folder: {}", text)});
            // Without a folder id the files have no destination, so the job ends with one error
            // for the folder and no entry per file.
            return;
        }
        const CreatedFolder& folder = created->data;
        result_.folders_created += 1;
        log()->info("Created remote folder: {} ({})", folder.name, folder.id);
        activity("create_folder", "folder", folder.id, a.folder_name);

        for (const ScannedFile& file : job.files) {
            emit("uploading", a.folder_name, file.name, true);
            auto id = upload_new_file(context_.api, file, folder.id, owner.contact_id,
                                      owner.company_id, context_.transfer);
            if (!id) {
                log()->error("Failed to upload {}: {}", file.name, id.error());
                failed(file, id.error());
            } else {
                uploaded(file, *id);
            }
            // Called after success and failure alike, so files_completed means files dealt with,
            // not files uploaded.
            attempted(file);
        }
    }

    void failed(const ScannedFile& file, const std::string& error) {
        result_.files_failed += 1;
        errors_.push_back({file.name, file.path, error});
    }

    void uploaded(const ScannedFile& file, const std::string& id) {
        result_.files_uploaded += 1;
        activity("upload", "file", id, file.name);
    }

    void attempted(const ScannedFile& file) {
        progress_.files_completed += 1;
        progress_.bytes_completed += file.size;
    }

    void activity(const char* operation, const char* entity_type, const std::string& id,
                  const std::string& name) {
        if (context_.db == nullptr) return;
        // An activity row that cannot be written changes nothing of the run.
        (void)context_.db->insert_activity(operation, entity_type, id, name, "local");
    }

    void emit(const char* phase, std::optional<std::string> folder, std::optional<std::string> file,
              bool with_errors) {
        // With no sink the record is not filled in, which also spares the copy of the error list;
        // the counters are kept elsewhere and do not depend on it.
        if (!context_.progress) return;
        progress_.phase = phase;
        progress_.current_folder = std::move(folder);
        progress_.current_file = std::move(file);
        // Each event with errors carries all of them so far, not just new ones, so a receiver
        // replaces its list instead of appending.
        progress_.errors = with_errors ? errors_ : std::vector<BulkUploadError>{};
        // The sink runs inside the upload loop and gets a reference to a record that later steps
        // overwrite; it must copy what it wants to keep.
        context_.progress(progress_);
    }

    const BulkUploadContext& context_;
    BulkUploadProgress progress_;
    BulkUploadResult result_;
    std::vector<BulkUploadError> errors_;
};

}  // namespace

BulkUploadResult execute_bulk_upload(const BulkUploadContext& context,
                                     const ExecuteBulkUploadRequest& request) {
    // The temporary Run lives until the end of this statement, so context and request need to stay
    // valid only for the call.
    return Run(context).execute(request);
}

}  // namespace quorvy::capture
