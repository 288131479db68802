/*
 * Defines plain value types that own their data, with no behaviour beyond defaults and some
 * comparisons, so they can be copied between scan, upload and JSON code. A scan produces
 * ScanResult, a plan pairs its folders with contacts, and an ExecuteBulkUploadRequest brings the
 * choices back; progress and result records then report the run. Conversion is done by overloads
 * chosen by record type: read_json_value fills a record and reports failure through its return
 * value and error text, and to_json builds the output.
 */
#pragma once
// The records that document capture exchanges with the page: what it reads from command
// arguments (strict readers, "missing field `x`" messages) and what it writes as results and
// event payloads (keys in their declared order).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/api_types.h"
#include "services/strict_json.h"

namespace quorvy::capture {

using RecordJson = nlohmann::ordered_json;

// One local file to upload.
struct ScannedFile {
    // A scan puts "unknown" here when the name on disk is not valid UTF-8, so names need not be
    // unique or usable for opening the file.
    std::string name;
    // Text for display and for naming the file later. For a path that is not UTF-8 the scan stores
    // a lossy form, which may no longer match the file on disk.
    std::string path;
    // In bytes as listed; 0 can mean an empty file or one whose size could not be read.
    std::uint64_t size = 0;
    std::string mime_type;  // mimeType
    // Compares every field, so a changed size or type makes two records of the same path unequal.
    bool operator==(const ScannedFile&) const = default;
};

struct ScannedFolder {
    std::string folder_name;  // folderName
    std::string path;
    std::vector<ScannedFile> files;
    // Counts sub-folders at every depth below this one, without the folder itself: 2 for A holding
    // B holding C.
    std::uint32_t subfolder_count = 0;  // subfolderCount
    std::uint64_t total_size = 0;       // totalSize
};

struct ScanResult {
    std::vector<ScannedFolder> folders;
    std::vector<ScannedFile> root_files;  // rootFiles
    // Files of all folders plus the root files: two folders with 3 and 2 files and 1 root file
    // give 6.
    std::uint32_t total_files = 0;        // totalFiles
    std::uint64_t total_size = 0;         // totalSize
};

struct ContactMatch {
    std::string contact_id;    // contactId
    std::string contact_name;  // contactName
    std::string contact_type;  // contactType
    std::uint32_t score = 0;
    std::string match_tier;  // matchTier: "exact", "normalized" or "fuzzy"
    bool operator==(const ContactMatch&) const = default;
};

struct FolderMatch {
    std::string folder_name;                   // folderName
    std::string folder_path;                   // folderPath
    // Empty when no contact was found for the folder; the writer turns that into null.
    std::optional<ContactMatch> match_result;  // matchResult
};

struct BulkMatchPlan {
    std::vector<FolderMatch> matches;
    std::vector<ScannedFile> root_files;
    std::vector<Contact> contacts;
};

// One decision about a local folder. Without a contact the folder can still be uploaded; only skip
// leaves it out.
struct UploadAssignment {
    std::string folder_name;
    std::string folder_path;
    std::optional<std::string> contact_id;
    std::optional<std::string> contact_type;
    bool skip = false;
    // The reader sets the same text again before parsing, so a new default has to be changed in
    // both places.
    std::string visibility = "internal";
};

struct ExecuteBulkUploadRequest {
    std::vector<UploadAssignment> assignments;
    std::vector<ScannedFile> root_files;
    // When false, root_files is neither counted nor uploaded, whatever it contains.
    bool upload_root_files = false;
};

struct BulkUploadError {
    // Holds the folder's name, and the next field its path, when the error concerns a whole
    // folder.
    std::string file_name;  // fileName
    std::string file_path;  // filePath
    std::string error;
    bool operator==(const BulkUploadError&) const = default;
};

// A snapshot of the whole run, so a receiver that misses one event is set right by the next.
struct BulkUploadProgress {
    std::string phase;  // "uploading" or "complete"
    std::optional<std::string> current_folder;
    std::optional<std::string> current_file;
    // Includes failed files, so it can exceed the number uploaded.
    std::uint32_t files_completed = 0;
    // Settled before the first event and unchanged after it, as all listing is done by then.
    std::uint32_t files_total = 0;
    std::uint64_t bytes_completed = 0;
    std::uint64_t bytes_total = 0;
    std::vector<BulkUploadError> errors;
};

struct BulkUploadResult {
    std::uint32_t files_uploaded = 0;
    std::uint32_t files_failed = 0;
    // Remote folders only, one for each assignment whose folder was created, however deep its
    // local tree is.
    std::uint32_t folders_created = 0;
    std::vector<BulkUploadError> errors;
};

// A PDF that appeared in the print folder (payload of print_pdf_detected).
struct DetectedPdf {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::string detected_at;  // detectedAt, RFC 3339 UTC
};

// The request of print_upload_file and scanner_upload_file.
struct FileUploadRequest {
    std::string file_path;  // filePath
    std::string file_name;  // fileName
    std::optional<std::string> contact_id;
    std::optional<std::string> contact_type;
    std::optional<std::string> folder_id;
};
// A type of its own, though it adds no field, so that overloading can pick the reader that reports
// this request's name.
struct PrintUploadRequest : FileUploadRequest {};
struct ScannerUploadRequest : FileUploadRequest {};

// The initializers are the defaults that the reader falls back on, since it begins from a fresh
// object.
struct ScanSettings {
    std::uint32_t dpi = 300;
    std::string color_mode = "color";   // colorMode
    std::string paper_size = "letter";  // paperSize
    bool operator==(const ScanSettings&) const = default;
};

struct ScanRequest {
    std::string device_id;  // deviceId
    ScanSettings settings;
};

struct ScannerDevice {
    std::string id;
    std::string name;
    bool operator==(const ScannerDevice&) const = default;
};

struct ScannedDocument {
    std::string file_path;  // filePath
    std::string file_name;  // fileName
    std::uint64_t file_size = 0;
    std::uint32_t page_count = 0;
};

// ---- readers ----
bool read_json_value(const StrictJson& j, ScannedFile& out, std::string& error);
// Returns false on failure and describes it in error; out may then be partly filled and should not
// be used.
bool read_json_value(const StrictJson& j, ScannedFolder& out, std::string& error);
bool read_json_value(const StrictJson& j, ScanResult& out, std::string& error);
bool read_json_value(const StrictJson& j, UploadAssignment& out, std::string& error);
bool read_json_value(const StrictJson& j, ExecuteBulkUploadRequest& out, std::string& error);
bool read_json_value(const StrictJson& j, PrintUploadRequest& out, std::string& error);
bool read_json_value(const StrictJson& j, ScannerUploadRequest& out, std::string& error);
bool read_json_value(const StrictJson& j, ScanSettings& out, std::string& error);
bool read_json_value(const StrictJson& j, ScanRequest& out, std::string& error);

// ---- writers ----
RecordJson to_json(const ScannedFile& file);
// Each overload returns a new value and takes one argument, unlike the two-argument to_json hooks
// of nlohmann::json, so the library does not call these by itself.
RecordJson to_json(const ScannedFolder& folder);
RecordJson to_json(const ScanResult& result);
RecordJson to_json(const ContactMatch& match);
RecordJson to_json(const FolderMatch& match);
RecordJson to_json(const BulkMatchPlan& plan);
RecordJson to_json(const BulkUploadError& error);
RecordJson to_json(const BulkUploadProgress& progress);
RecordJson to_json(const BulkUploadResult& result);
RecordJson to_json(const DetectedPdf& pdf);
RecordJson to_json(const ScanSettings& settings);
RecordJson to_json(const ScannerDevice& device);
RecordJson to_json(const ScannedDocument& document);
RecordJson contacts_json(const std::vector<Contact>& contacts);
// {fileId, success: true}
RecordJson upload_file_result_json(const std::string& file_id);
// PrintUploadComplete {fileName, fileId}.
RecordJson print_upload_complete_json(const std::string& file_name, const std::string& file_id);

// ScanSettings { dpi: 300, color_mode: "color", paper_size: "letter" }
std::string log_text(const ScanSettings& settings);

}  // namespace quorvy::capture
