#pragma once
// One connected sync root of the FUSE backend: the drive folder opened (O_PATH) before the mount,
// the FUSE file system mounted on top of it and served from that descriptor, and the requests in
// flight (fetches waiting for their transfers, deletes and renames waiting for their
// acknowledgement).
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/cloud_files/cloud_files.h"
#include "platform/cloud_files/placeholder_xattrs.h"
#include "platform/cloud_files/state_cache.h"

struct fuse;

namespace quorvy::cloud_files {

// The fetch of one placeholder, running on a thread of its own and shared by every open of the
// file meanwhile. The provider writes the file from its start onwards; `ready` is how far it has
// come, so a read is answered as soon as its range is on disk.
struct Hydration {
    std::int64_t size = 0;   // the logical size
    std::int64_t ready = 0;  // bytes on disk from the start
    bool done = false;
    int result = 0;  // once done: 0, or the errno of a failed fetch
};

class FuseConnection : public std::enable_shared_from_this<FuseConnection> {
  public:
    FuseConnection(ConnectionKey key, std::filesystem::path root, int dir_fd,
                   SyncRootCallbacks callbacks);
    ~FuseConnection();
    FuseConnection(const FuseConnection&) = delete;
    FuseConnection& operator=(const FuseConnection&) = delete;

    // Mounts over the root and starts the request threads.
    CfResult<void> mount();
    // Fails what is in flight, waits for running callbacks, unmounts and joins the threads. When
    // a program still holds a file of the mount and the connection cannot be aborted, the
    // request threads end only once it lets go: then they are left to a thread of their own
    // (which keeps this object alive), and unmount returns after `loop_end_bound`.
    void unmount(std::chrono::milliseconds loop_end_bound = std::chrono::seconds(2));

    ConnectionKey key() const { return key_; }
    const std::filesystem::path& root() const { return root_; }
    int dir_fd() const { return dir_fd_; }

    // "." for the root, else the path below it without a leading "/"; none outside the root.
    std::optional<std::string> relative_of(const std::filesystem::path& path) const;
    // An absolute path that reaches the backing item without passing through the mount.
    std::string backing_path(const std::string& rel) const;

    // ---- answers from the provider ----
    CfResult<void> transfer(TransferKey key, std::span<const std::byte> data, std::int64_t offset,
                            std::int64_t length, CompletionStatus status);
    CfResult<void> acknowledge(TransferKey key, CompletionStatus status);
    CfResult<void> progress(TransferKey key, std::int64_t total, std::int64_t completed);

    // ---- used by the file-system operations ----
    // Starts the fetch of a dehydrated placeholder, or joins the one running; `running` is left
    // empty when the file is hydrated already. 0 or an errno.
    int start_hydration(const std::string& rel, ino_t ino, std::shared_ptr<Hydration>& running);
    // Waits until [offset, offset + length) of the file is on disk (clipped to its size), and
    // for the whole fetch when the range reaches the file's end; 0, or EIO when the fetch
    // failed or the connection closes.
    int wait_readable(Hydration& hydration, std::int64_t offset, std::int64_t length);
    // Fetches the whole file before returning (for writers, which must not race the fetch).
    int hydrate(const std::string& rel, ino_t ino);
    // Asks notify_delete / notify_rename; 0 when allowed, else EACCES (or EIO when unanswered).
    int ask_delete(const std::string& rel, bool is_directory);
    int ask_rename(const std::string& rel, const std::string& target_rel, bool is_directory);

    // Open files by backing inode, for the dehydration guard.
    void opened(ino_t ino);
    void closed(ino_t ino);
    // Whether the backing file lost content behind the mount (a dehydration, a failed fetch) since
    // the last open that asked; such an open drops the kernel's cached pages. The caller holds
    // state_mutex().
    bool take_changed(ino_t ino);
    // Drops the kernel's cached pages and attributes of `rel` (outside any request of it).
    void invalidate(const std::string& rel);
    // Drops the content of a hydrated, in-sync placeholder that nobody has open.
    CfResult<void> dehydrate(const std::string& rel);

    // The open file and folder handles given to the kernel, with how to close each. Unmounting
    // waits a moment for the kernel's last releases and closes what is left itself.
    void track(std::uint64_t handle, void (*close)(std::uint64_t));
    void untrack(std::uint64_t handle);

    // Serialises state changes of placeholders (hydrate, dehydrate, open of a placeholder).
    std::mutex& state_mutex() { return state_mutex_; }
    // The placeholder states learned by listings and getattr; every state change of a file
    // drops its entry.
    PlaceholderStateCache& state_cache() { return state_cache_; }

  private:
    struct FetchOp {
        int fd = -1;
        std::int64_t size = 0;
        std::shared_ptr<Hydration> hydration;
        std::map<std::int64_t, std::int64_t> covered;  // start -> end, merged
        bool answered = false;
        bool failed = false;
        std::int64_t completed = 0;
    };
    struct AckOp {
        std::optional<CompletionStatus> status;
    };

    CallbackInfo info_for(const std::string& rel, TransferKey key);
    TransferKey begin_request(std::variant<FetchOp, AckOp> op);
    // The fetch thread's work: the provider's callback, then the file's new state.
    void run_fetch(const std::string& rel, ino_t ino, int fd, StoredState state,
                   const std::shared_ptr<Hydration>& hydration);
    int fetch_into(const std::string& rel, int fd, const StoredState& state,
                   const std::shared_ptr<Hydration>& hydration);
    void advance(Hydration& hydration, std::int64_t ready);
    bool enter_callback();
    void leave_callback();

    const ConnectionKey key_;
    const std::filesystem::path root_;
    const int dir_fd_;
    const SyncRootCallbacks callbacks_;

    std::mutex ops_mutex_;
    std::condition_variable callbacks_done_;
    std::unordered_map<TransferKey, std::variant<FetchOp, AckOp>> ops_;
    TransferKey next_transfer_ = 1;
    int running_callbacks_ = 0;
    bool closing_ = false;

    std::mutex state_mutex_;
    // Signalled whenever a fetch advances or ends.
    std::condition_variable_any hydration_progress_;
    std::unordered_map<ino_t, std::shared_ptr<Hydration>> hydrations_;
    int fetch_threads_ = 0;
    std::condition_variable fetch_threads_done_;
    // Requested at unmount: reads waiting for a fetch give up.
    std::stop_source stop_;
    PlaceholderStateCache state_cache_;
    std::unordered_map<ino_t, int> open_counts_;
    std::unordered_map<ino_t, bool> changed_;

    std::mutex handles_mutex_;
    std::condition_variable handles_closed_;
    std::unordered_map<std::uint64_t, void (*)(std::uint64_t)> handles_;

    // After the request threads have ended: frees the file system and the handles left open.
    void finish_loop();

    struct fuse* fuse_ = nullptr;
    dev_t mount_dev_ = 0;
    std::thread loop_;
    std::shared_future<void> loop_ended_;
    std::atomic<bool> unmount_started_{false};
};

}  // namespace quorvy::cloud_files
