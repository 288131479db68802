#pragma once
// The paths of the document service's endpoints. Ids and cursors are percent-encoded as one path
// segment or one query value (utils/percent_encode.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy {

namespace api_paths {

inline constexpr std::string_view kAuthToken = "/desktop/auth/token";
inline constexpr std::string_view kAuthRefresh = "/desktop/auth/refresh";
inline constexpr std::string_view kAuthSignout = "/desktop/auth/signout";
inline constexpr std::string_view kHeartbeat = "/desktop/sync/heartbeat";
inline constexpr std::string_view kNewFileUploadUrl = "/desktop/files/upload-url";
inline constexpr std::string_view kNewFileConfirmUpload = "/desktop/files/confirm-upload";
inline constexpr std::string_view kFolders = "/desktop/folders";
inline constexpr std::string_view kLocks = "/desktop/locks";

// "/desktop/sync/snapshot?limit={}", or "?cursor={}&limit={}" for a further page.
std::string snapshot(const std::optional<std::string>& cursor, std::uint32_t limit);
// "/desktop/sync/changes?since={}".
std::string changes(std::string_view since);
// "/desktop/files/{}" and "/desktop/files/{}/<suffix>" (suffix e.g. "download", "lock").
std::string file(std::string_view id);
std::string file(std::string_view id, std::string_view suffix);
std::string folder(std::string_view id);
std::string folder(std::string_view id, std::string_view suffix);
// "/desktop/contacts?page={}&limit={}".
std::string contacts(std::uint32_t page, std::uint32_t limit);

}  // namespace api_paths
}  // namespace quorvy
