#pragma once
// The Cloud Files layer: on-demand files in the drive folder. A sync root is a folder whose file
// placeholders carry an identity and a logical size but hold their content only once it has been
// fetched; the provider (the sync engine) registers the folder, connects four callbacks and
// answers them, and creates, converts and dehydrates placeholders.
//
// One interface, several backends: FUSE (real on-demand files, mounted over the drive folder),
// unavailable (every operation refuses at once; callers then write legacy stub files) and a
// recording fake for tests. Callers never branch on the backend: they act on the results.
//
// Paths are native absolute paths as the user sees them (the drive folder and below). Identities
// are opaque byte strings (at most kMaxIdentityBytes). Nothing here logs: callers log the
// failures with their own texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace quorvy::cloud_files {

inline constexpr std::size_t kMaxIdentityBytes = 4096;

class CloudFilesError {
  public:
    enum class Kind {
        Unavailable,      // the backend cannot serve on-demand files on this machine
        NotConnected,     // no live connection for the root or key given
        NotFound,         // the path does not exist
        AlreadyExists,    // something already stands at the path (create)
        NotPlaceholder,   // the path is not a placeholder (dehydrate, query of a placeholder field)
        Busy,             // refused for now: the file is open, or not in sync (dehydrate)
        InvalidArgument,  // bad key, range, identity or name
        Io,               // the file system failed; `code` holds the errno
    };

    CloudFilesError(Kind kind, std::string message, int code = 0)
        : kind_(kind), message_(std::move(message)), code_(code) {}

    Kind kind() const { return kind_; }
    // A human-readable description, e.g. "No such file or directory (errno 2)".
    const std::string& message() const { return message_; }
    // The errno behind an Io failure, else 0.
    int code() const { return code_; }

    bool operator==(const CloudFilesError&) const = default;

  private:
    Kind kind_;
    std::string message_;
    int code_;
};

template <class T>
using CfResult = Result<T, CloudFilesError>;

// Identifies one live connection (never 0).
using ConnectionKey = std::int64_t;
// Identifies one callback request within a connection; every answer names it.
using TransferKey = std::int64_t;

// How a callback request ends.
enum class CompletionStatus {
    Success,
    Unsuccessful,  // a failed fetch: the reader gets EIO
    AccessDenied,  // a refused delete or rename: the caller gets EACCES
};

// What is registered for a sync root. The values are kept with the registration and may be
// shown by the desktop (display name, icon).
struct SyncRootRegistration {
    std::filesystem::path root;
    std::string id;                // e.g. "Quorvy!Default!Account"
    std::string display_name;      // e.g. "Quorvy Drive"
    std::string provider_name;     // e.g. "Quorvy"
    std::string provider_version;  // e.g. "1.0"
    std::string provider_id;       // a GUID in braces
    std::filesystem::path icon;    // empty when there is none
};

enum class RegisterMode {
    Update,  // keep and refresh an existing registration of the same root
    Fresh,   // replace whatever is registered at the root
};

// What every callback is told about the item it concerns.
struct CallbackInfo {
    ConnectionKey connection_key = 0;
    TransferKey transfer_key = 0;
    std::int64_t file_size = 0;       // the placeholder's logical size; negative when unknown
    std::string identity;             // the placeholder's identity bytes; empty for a plain item
    std::filesystem::path full_path;  // the item's native path below the root
    std::filesystem::path relative_path;  // the same, relative to the root ("" for the root)
};

struct FetchDataParams {
    std::int64_t required_offset = 0;
    std::int64_t required_length = 0;  // may reach beyond the end; negative means "to the end"
};

struct NotifyDeleteParams {
    bool is_directory = false;
};

struct NotifyRenameParams {
    bool is_directory = false;
    std::filesystem::path target_full_path;  // where the item is to go
};

// The provider's callbacks. They run on the backend's threads, possibly several at once, and
// may block (a fetch blocks only the request that caused it). Each callback must answer its
// request through the matching execute_* call with the same keys (a fetch: transfer-data
// executions covering the file, or one unsuccessful transfer; a notify: one acknowledgement);
// a request left unanswered fails for its caller once the callback returns. cancel_fetch_data
// is informational and needs no answer. An empty function refuses its requests (fetch fails,
// delete and rename are allowed). A rename onto an existing item asks about both: the target
// is asked as a delete when it is replaced, as a rename back to the source when the two are
// exchanged.
struct SyncRootCallbacks {
    std::function<void(const CallbackInfo&, const FetchDataParams&)> fetch_data;
    std::function<void(const CallbackInfo&, const FetchDataParams&)> cancel_fetch_data;
    std::function<void(const CallbackInfo&, const NotifyDeleteParams&)> notify_delete;
    std::function<void(const CallbackInfo&, const NotifyRenameParams&)> notify_rename;
};

// One file placeholder to create.
struct PlaceholderSpec {
    std::string name;                        // one path component inside the parent folder
    std::int64_t size = 0;                   // logical size in bytes, 0 or more
    std::string identity;                    // 1..kMaxIdentityBytes bytes
    std::int64_t modified_unix_seconds = 0;  // creation, access, write and change time
    bool mark_in_sync = true;
};

enum class PlaceholderOutcome {
    Created,
    AlreadyExisted,  // something stood at the name; it was left as it is
};

using PlaceholderResult = CfResult<PlaceholderOutcome>;

struct PlaceholderState {
    bool is_placeholder = false;  // false for a plain file or folder (the other fields are then 0)
    bool is_directory = false;
    bool in_sync = false;
    bool hydrated = false;          // a file's content is present locally (folders: false)
    std::int64_t logical_size = 0;  // the size programs see
    std::string identity;
    bool pinned = false;  // a file kept on this device: never dehydrated
};

class CloudFiles {
  public:
    virtual ~CloudFiles() = default;

    // Short name of the backend ("fuse", "unavailable", "fake"), for logs.
    virtual std::string backend_name() const = 0;

    // Whether this backend can connect a sync root on this machine at all. Cheap and without
    // side effects; is_on_demand_supported answers with it.
    virtual bool is_available() const = 0;

    // Detaches a mount of `root` that a program which ended without unmounting left behind (it
    // answers "Transport endpoint is not connected"), so that the folder beneath shows again and
    // can be connected. True when one was detached; a backend that mounts nothing has none.
    virtual bool detach_stale_mount(const std::filesystem::path& root) {
        (void)root;
        return false;
    }

    // Records the registration for `registration.root`. The root must exist. Registering a
    // registered root with RegisterMode::Update succeeds and refreshes the values.
    virtual CfResult<void> register_sync_root(const SyncRootRegistration& registration,
                                              RegisterMode mode) = 0;

    // Removes the registration of `root` (NotFound when there is none). A live connection of the
    // root is disconnected first.
    virtual CfResult<void> unregister_sync_root(const std::filesystem::path& root) = 0;

    // Connects the callbacks to the registered `root` and starts serving it; the key names the
    // connection in every callback and answer. Fails when the root is not registered or already
    // connected. After success the placeholders below the root behave as on-demand files.
    virtual CfResult<ConnectionKey> connect_sync_root(const std::filesystem::path& root,
                                                      SyncRootCallbacks callbacks) = 0;

    // Ends the connection: requests in flight are failed, no callback runs after the return, and
    // the files below the root stay in place (placeholders keep their state).
    virtual CfResult<void> disconnect_sync_root(ConnectionKey key) = 0;

    // Creates file placeholders in `parent` (an existing folder below a connected root), one
    // result per spec in the same order. An item already at a name gives AlreadyExisted and is
    // not touched. The outer failure means nothing was attempted.
    virtual CfResult<std::vector<PlaceholderResult>> create_placeholders(
        const std::filesystem::path& parent, std::span<const PlaceholderSpec> specs) = 0;

    // Makes an existing file or folder below a connected root a placeholder with `identity`,
    // keeping its content (a file stays hydrated). An item that is a placeholder already gives
    // AlreadyExists and keeps its identity.
    virtual CfResult<void> convert_to_placeholder(const std::filesystem::path& path,
                                                  std::string_view identity, bool mark_in_sync) = 0;

    // Drops the local content of a hydrated file placeholder; it stays a placeholder of the same
    // logical size and is fetched again on the next read. Busy when the file is open, pinned or
    // not in sync; dehydrating a dehydrated placeholder succeeds.
    virtual CfResult<void> dehydrate_placeholder(const std::filesystem::path& path) = 0;

    // Marks a file placeholder as kept on this device (pinned) or released again. The pin state
    // is kept with the file; a pinned placeholder is never dehydrated. NotPlaceholder for a plain
    // file or a folder.
    virtual CfResult<void> set_pin_state(const std::filesystem::path& path, bool pinned) = 0;

    // Answers a fetch: writes `data` (data.size() == length, empty for length 0) at `offset` of
    // the file of the request. With CompletionStatus::Unsuccessful, no data is written and the
    // request fails for its reader (offset and length name the range asked for). The request is
    // complete once its whole logical size has been transferred.
    virtual CfResult<void> execute_transfer_data(ConnectionKey connection, TransferKey transfer,
                                                 std::span<const std::byte> data,
                                                 std::int64_t offset, std::int64_t length,
                                                 CompletionStatus status) = 0;

    // Answers a notify-delete: Success lets the delete happen, AccessDenied refuses it.
    virtual CfResult<void> execute_ack_delete(ConnectionKey connection, TransferKey transfer,
                                              CompletionStatus status) = 0;

    // Answers a notify-rename: Success lets the rename happen, AccessDenied refuses it.
    virtual CfResult<void> execute_ack_rename(ConnectionKey connection, TransferKey transfer,
                                              CompletionStatus status) = 0;

    // Tells the backend that a fetch is still making progress (keeps the request alive).
    virtual CfResult<void> report_progress(ConnectionKey connection, TransferKey transfer,
                                           std::int64_t total, std::int64_t completed) = 0;

    // The placeholder state of `path`; a plain file or folder gives is_placeholder == false.
    // Works whether or not the root is connected (the state is kept with the files).
    virtual CfResult<PlaceholderState> query_placeholder_state(
        const std::filesystem::path& path) = 0;
};

}  // namespace quorvy::cloud_files
