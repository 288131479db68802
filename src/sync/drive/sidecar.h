#pragma once
// The legacy stub file: the JSON record that stands at a remote file's own path when on-demand
// files cannot be used, and the test that tells such a stub (or a placeholder) from real content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/api_types.h"
#include "utils/result.h"

namespace quorvy {

namespace cloud_files {
class CloudFiles;
}

struct SidecarMetadata {
    std::string id;
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::string> mime_type;
    std::optional<std::string> visibility;
    std::string remote_updated_at;
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;
    std::optional<std::string> folder_id;
    std::uint32_t version = 1;
    bool operator==(const SidecarMetadata&) const = default;
};

// How much of a file the stub tests read.
inline constexpr std::size_t kStubProbeBytes = 8192;

class StubError {
  public:
    enum class Kind { Io, Serialization, Deserialization };
    StubError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    // "IO error: {}", "Serialization error: {}", "Deserialization error: {}".
    std::string to_string() const;

  private:
    Kind kind_;
    std::string detail_;
};

SidecarMetadata sidecar_for(const RemoteFile& file);

// The stub's bytes: ten members in fixed order, two-space indent, no final line break.
std::string write_sidecar_metadata(const SidecarMetadata& metadata);

// One JSON document: the object form (four required keys, the others optional or null, other
// keys ignored, no key twice) or the ten values as an array in key order.
Result<SidecarMetadata, std::string> read_sidecar_metadata(std::string_view bytes);

// Whether the file at `path` is one of the drive's own entries: a placeholder that still needs
// its content, or a stub (the first 8192 bytes parse as a whole stub).
bool is_managed_file(cloud_files::CloudFiles& cloud_files, const std::filesystem::path& path);

// Whether the first 8192 bytes of the file parse as a stub.
bool is_stub_file(const std::filesystem::path& path);

}  // namespace quorvy
