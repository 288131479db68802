/*
 * Converts remote file data to the stub's JSON and back, and recognises stubs on disk by trying
 * that same parse. sidecar_for fills the record and write_sidecar_metadata serialises it, while
 * read_sidecar_metadata accepts the object and array forms. is_stub_file feeds the start of a file
 * to that reader, and is_managed_file turns to it when the placeholder state does not settle the
 * matter. The writer and both reading branches must agree on the ten fields, and on their order
 * for the array form.
 */
#include "sync/drive/sidecar.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/cloud_files/cloud_files.h"
#include "services/strict_json.h"

namespace quorvy {
namespace {

using nlohmann::ordered_json;

// An absent value becomes an explicit null, so a record without a size still has its "size" key.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool read_array_form(const StrictJson& j, SidecarMetadata& out, std::string& error) {
    // Checked first because the indexes 0 to 9 below are fixed. The && chain then stops at the
    // first value that fails.
    if (j.size() != 10) {
        error = "expected 10 values";
        return false;
    }
    return read_json_value(j[0], out.id, error) && read_json_value(j[1], out.name, error) &&
           read_json_value(j[2], out.size, error) && read_json_value(j[3], out.mime_type, error) &&
           read_json_value(j[4], out.visibility, error) &&
           read_json_value(j[5], out.remote_updated_at, error) &&
           read_json_value(j[6], out.contact_id, error) &&
           read_json_value(j[7], out.company_id, error) &&
           read_json_value(j[8], out.folder_id, error) && read_json_value(j[9], out.version, error);
}

}  // namespace

std::string StubError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return "IO error: " + detail_;
        case Kind::Serialization:
            return "Serialization error: " + detail_;
        case Kind::Deserialization:
            return "Deserialization error: " + detail_;
    }
    return detail_;
}

SidecarMetadata sidecar_for(const RemoteFile& file) {
    // Filled by position, so the order must follow the struct's declarations; swapping two
    // neighbours of the same type would still compile. The final 1 is the version.
    return SidecarMetadata{
        file.id,         file.name,    file.size,    file.mime_type, file.visibility,
        file.updated_at, file.contact, file.company, file.folder_id, 1};
}

std::string write_sidecar_metadata(const SidecarMetadata& m) {
    // ordered_json keeps insertion order, so the assignments below set the key order in the file.
    ordered_json j;
    j["id"] = m.id;
    j["name"] = m.name;
    j["size"] = or_null(m.size);
    j["mime_type"] = or_null(m.mime_type);
    j["visibility"] = or_null(m.visibility);
    j["remote_updated_at"] = m.remote_updated_at;
    j["contact_id"] = or_null(m.contact_id);
    j["company_id"] = or_null(m.company_id);
    j["folder_id"] = or_null(m.folder_id);
    j["version"] = m.version;
    // Invalid UTF-8 in a server name is replaced rather than failing the dump.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<SidecarMetadata, std::string> read_sidecar_metadata(std::string_view bytes) {
    auto parsed = parse_strict_json(bytes);
    if (!parsed) return make_unexpected(parsed.error().description);
    SidecarMetadata out;
    std::string error;
    bool ok = false;
    if (parsed->is_array()) {
        ok = read_array_form(*parsed, out, error);
    } else if (parsed->is_object()) {
        RecordReader reader("SidecarMetadata");
        reader.required("id", out.id)
            .required("name", out.name)
            .optional("size", out.size)
            .optional("mime_type", out.mime_type)
            .optional("visibility", out.visibility)
            .required("remote_updated_at", out.remote_updated_at)
            .optional("contact_id", out.contact_id)
            .optional("company_id", out.company_id)
            .optional("folder_id", out.folder_id)
            .required("version", out.version);
        ok = reader.read(*parsed, error);
    } else {
        error = "expected an object";
    }
    // `out` may be partly filled when a read fails, so it is dropped and only the error is
    // returned.
    if (!ok) return make_unexpected(error);
    return out;
}

bool is_stub_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps a FIFO without a
    // writer from hanging the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    std::array<char, kStubProbeBytes> buffer;
    // A single read bounds the cost for large files. A stub longer than the buffer is cut off and
    // its JSON no longer parses. Reading a folder fails, which gives false.
    const auto n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (n < 0) return false;
    // Only the n bytes read are viewed; the rest of the buffer is uninitialised.
    return read_sidecar_metadata(std::string_view(buffer.data(), static_cast<std::size_t>(n)))
        .has_value();
}

bool is_managed_file(cloud_files::CloudFiles& cloud_files, const std::filesystem::path& path) {
    // A failed query, a folder or a hydrated placeholder does not return here but goes on to the
    // content test.
    if (auto state = cloud_files.query_placeholder_state(path);
        state && state->is_placeholder && !state->is_directory && !state->hydrated)
        return true;
    return is_stub_file(path);
}

}  // namespace quorvy
