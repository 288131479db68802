/*
 * Translates the capture records to and from JSON. Readers name each expected key together with
 * the field it fills and leave the checking to RecordReader, passing its success flag and error
 * text through. Writers build an ordered object key by key, so the order of the assignments is the
 * order of the output. Records that contain other records are written through array_of or a nested
 * to_json call, which means that a change to one small record shows in every payload holding it.
 */
#include "capture/capture_records.h"

#include <fmt/format.h>

#include "services/api_writers.h"

namespace quorvy::capture {
namespace {

// Picks the to_json overload by element type, so a new record type needs its own overload declared
// before it can be listed. Starting from array() makes an empty vector come out as [] and not as
// null.
template <class T>
RecordJson array_of(const std::vector<T>& items) {
    RecordJson out = RecordJson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// Keeps the key in the object with a null value when there is no text, so the payload has the same
// keys at every step.
RecordJson text_or_null(const std::optional<std::string>& text) {
    return text ? RecordJson(*text) : RecordJson(nullptr);
}

// Shared by the print and scanner requests, which have the same fields and bind to their common
// base here. Only the name differs, so that each reader identifies its own record type.
bool read_upload_request(const char* name, const StrictJson& j, FileUploadRequest& out,
                         std::string& error) {
    return RecordReader(name)
        .required("filePath", out.file_path)
        .required("fileName", out.file_name)
        .optional("contactId", out.contact_id)
        .optional("contactType", out.contact_type)
        .optional("folderId", out.folder_id)
        .read(j, error);
}

}  // namespace

// Key names are camelCase while the fields are snake_case; they must match those in the writer for
// ScannedFile, since a listing sent to the page comes back in an upload request as root files.
bool read_json_value(const StrictJson& j, ScannedFile& out, std::string& error) {
    return RecordReader("ScannedFile")
        .required("name", out.name)
        .required("path", out.path)
        .required("size", out.size)
        .required("mimeType", out.mime_type)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, ScannedFolder& out, std::string& error) {
    return RecordReader("ScannedFolder")
        .required("folderName", out.folder_name)
        .required("path", out.path)
        .required("files", out.files)
        .required("subfolderCount", out.subfolder_count)
        .required("totalSize", out.total_size)
        .read(j, error);
}

// The totals are read as given and are not compared with the lists they describe.
bool read_json_value(const StrictJson& j, ScanResult& out, std::string& error) {
    return RecordReader("ScanResult")
        .required("folders", out.folders)
        .required("rootFiles", out.root_files)
        .required("totalFiles", out.total_files)
        .required("totalSize", out.total_size)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, UploadAssignment& out, std::string& error) {
    // Set before reading, so that a record reused by the caller does not carry an older visibility
    // into an assignment that names none.
    out.visibility = "internal";
    return RecordReader("UploadAssignment")
        .required("folderName", out.folder_name)
        .required("folderPath", out.folder_path)
        .optional("contactId", out.contact_id)
        .optional("contactType", out.contact_type)
        .required("skip", out.skip)
        .defaulted("visibility", out.visibility)
        .read(j, error);
}

// The root file list is a required key even when uploadRootFiles is false, so a caller without
// root files sends an empty array.
bool read_json_value(const StrictJson& j, ExecuteBulkUploadRequest& out, std::string& error) {
    return RecordReader("ExecuteBulkUploadRequest")
        .required("assignments", out.assignments)
        .required("rootFiles", out.root_files)
        .required("uploadRootFiles", out.upload_root_files)
        .read(j, error);
}

bool read_json_value(const StrictJson& j, PrintUploadRequest& out, std::string& error) {
    return read_upload_request("PrintUploadRequest", j, out, error);
}

bool read_json_value(const StrictJson& j, ScannerUploadRequest& out, std::string& error) {
    return read_upload_request("ScannerUploadRequest", j, out, error);
}

bool read_json_value(const StrictJson& j, ScanSettings& out, std::string& error) {
    // Puts dpi 300, "color" and "letter" in place first, so nothing of the record's former content
    // survives in a field the input leaves out.
    out = ScanSettings{};
    return RecordReader("ScanSettings")
        .defaulted("dpi", out.dpi)
        .defaulted("colorMode", out.color_mode)
        .defaulted("paperSize", out.paper_size)
        .read(j, error);
}

// The settings key itself is required, although the fields inside it are read as defaulted ones.
bool read_json_value(const StrictJson& j, ScanRequest& out, std::string& error) {
    return RecordReader("ScanRequest")
        .required("deviceId", out.device_id)
        .required("settings", out.settings)
        .read(j, error);
}

// RecordJson keeps keys in insertion order, unlike the plain nlohmann::json type, which sorts
// them. Moving a line here changes the text that is sent.
RecordJson to_json(const ScannedFile& file) {
    RecordJson out = RecordJson::object();
    out["name"] = file.name;
    out["path"] = file.path;
    out["size"] = file.size;
    out["mimeType"] = file.mime_type;
    return out;
}

// The counts are written as stored, not derived from the files array: subfolderCount cannot be
// worked out from it, as the list is flat.
RecordJson to_json(const ScannedFolder& folder) {
    RecordJson out = RecordJson::object();
    out["folderName"] = folder.folder_name;
    out["path"] = folder.path;
    out["files"] = array_of(folder.files);
    out["subfolderCount"] = folder.subfolder_count;
    out["totalSize"] = folder.total_size;
    return out;
}

// A folder with no entries still gives all four keys: two empty arrays and two zeros.
RecordJson to_json(const ScanResult& result) {
    RecordJson out = RecordJson::object();
    out["folders"] = array_of(result.folders);
    out["rootFiles"] = array_of(result.root_files);
    out["totalFiles"] = result.total_files;
    out["totalSize"] = result.total_size;
    return out;
}

RecordJson to_json(const ContactMatch& match) {
    RecordJson out = RecordJson::object();
    out["contactId"] = match.contact_id;
    out["contactName"] = match.contact_name;
    out["contactType"] = match.contact_type;
    out["score"] = match.score;
    out["matchTier"] = match.match_tier;
    return out;
}

RecordJson to_json(const FolderMatch& match) {
    RecordJson out = RecordJson::object();
    out["folderName"] = match.folder_name;
    out["folderPath"] = match.folder_path;
    // A folder without a match stays in the plan with a null matchResult. Both arms build a
    // RecordJson because the conditional needs one common type.
    out["matchResult"] = match.match_result ? to_json(*match.match_result) : RecordJson(nullptr);
    return out;
}

// Separate from array_of because contacts are written by contact_json, not by a to_json overload
// for records.
RecordJson contacts_json(const std::vector<Contact>& contacts) {
    RecordJson out = RecordJson::array();
    for (const auto& contact : contacts) out.push_back(contact_json(contact));
    return out;
}

// Carries the full contact list beside the matches, so one payload holds both the proposed matches
// and the other contacts that were supplied.
RecordJson to_json(const BulkMatchPlan& plan) {
    RecordJson out = RecordJson::object();
    out["matches"] = array_of(plan.matches);
    out["rootFiles"] = array_of(plan.root_files);
    out["contacts"] = contacts_json(plan.contacts);
    return out;
}

// Used for the progress events as well as the final result, so an error looks the same in both.
RecordJson to_json(const BulkUploadError& error) {
    RecordJson out = RecordJson::object();
    out["fileName"] = error.file_name;
    out["filePath"] = error.file_path;
    out["error"] = error.error;
    return out;
}

// Both current fields are null in the opening and closing events and hold text while a file is
// being handled.
RecordJson to_json(const BulkUploadProgress& progress) {
    RecordJson out = RecordJson::object();
    out["phase"] = progress.phase;
    out["currentFolder"] = text_or_null(progress.current_folder);
    out["currentFile"] = text_or_null(progress.current_file);
    out["filesCompleted"] = progress.files_completed;
    out["filesTotal"] = progress.files_total;
    out["bytesCompleted"] = progress.bytes_completed;
    out["bytesTotal"] = progress.bytes_total;
    out["errors"] = array_of(progress.errors);
    return out;
}

// The counters cover files and created folders only. Errors can therefore outnumber filesFailed: a
// folder that could not be listed adds an error but no failed file.
RecordJson to_json(const BulkUploadResult& result) {
    RecordJson out = RecordJson::object();
    out["filesUploaded"] = result.files_uploaded;
    out["filesFailed"] = result.files_failed;
    out["foldersCreated"] = result.folders_created;
    out["errors"] = array_of(result.errors);
    return out;
}

// detectedAt is passed on as ready text; no time formatting happens here.
RecordJson to_json(const DetectedPdf& pdf) {
    RecordJson out = RecordJson::object();
    out["name"] = pdf.name;
    out["path"] = pdf.path;
    out["size"] = pdf.size;
    out["detectedAt"] = pdf.detected_at;
    return out;
}

// Writes the same three keys that the reader accepts, so settings can be stored or sent and read
// back without loss.
RecordJson to_json(const ScanSettings& settings) {
    RecordJson out = RecordJson::object();
    out["dpi"] = settings.dpi;
    out["colorMode"] = settings.color_mode;
    out["paperSize"] = settings.paper_size;
    return out;
}

RecordJson to_json(const ScannerDevice& device) {
    RecordJson out = RecordJson::object();
    out["id"] = device.id;
    out["name"] = device.name;
    return out;
}

// The size key here is fileSize, whereas ScannedFile and DetectedPdf use size; the two shapes are
// not interchangeable for a receiver.
RecordJson to_json(const ScannedDocument& document) {
    RecordJson out = RecordJson::object();
    out["filePath"] = document.file_path;
    out["fileName"] = document.file_name;
    out["fileSize"] = document.file_size;
    out["pageCount"] = document.page_count;
    return out;
}

RecordJson print_upload_complete_json(const std::string& file_name, const std::string& file_id) {
    RecordJson out = RecordJson::object();
    out["fileName"] = file_name;
    out["fileId"] = file_id;
    return out;
}

// The success value is constant, so this is built only for an upload that has returned an id; a
// failure needs another route.
RecordJson upload_file_result_json(const std::string& file_id) {
    RecordJson out = RecordJson::object();
    out["fileId"] = file_id;
    out["success"] = true;
    return out;
}

std::string log_text(const ScanSettings& settings) {
    // Doubled braces are how fmt prints a single one, and the raw string lets the quotes around
    // the two texts stand without escapes.
    return fmt::format(R"(ScanSettings {{ dpi: {}, color_mode: "{}", paper_size: "{}" }})",
                       settings.dpi, settings.color_mode, settings.paper_size);
}

}  // namespace quorvy::capture
