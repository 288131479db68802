/*
 * Serves on-demand files through FUSE: a connected root gets one FuseConnection, and a
 * mutex-guarded map from key to connection routes callback answers and path operations to it.
 * Registration, identity, state and pin are extended attributes on the folder and files
 * themselves, so they outlast a connection and can be read without one. A root has to be
 * registered before it is connected. Once it is mounted, its files are reached through a directory
 * descriptor opened beforehand or through the connection's backing path, not through the mount.
 * The factories at the end pick this backend or the unavailable one.
 */
#include "platform/cloud_files/fuse_backend.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/cloud_files/fuse_connection.h"
#include "platform/cloud_files/unavailable_backend.h"

namespace quorvy::cloud_files {
namespace {

namespace fs = std::filesystem;
using Kind = CloudFilesError::Kind;

// Returns the bare error wrapper, which converts to a CfResult of whatever value type the calling
// method returns.
tl::unexpected<CloudFilesError> fail(Kind kind, std::string message, int code = 0) {
    return make_unexpected(CloudFilesError(kind, std::move(message), code));
}

// Only two errno values get a kind of their own; the rest become Io. EACCES, for example, gives Io
// with the text "Permission denied (errno 13)".
tl::unexpected<CloudFilesError> fail_errno(int code) {
    const Kind kind = code == ENOENT   ? Kind::NotFound
                      : code == EEXIST ? Kind::AlreadyExists
                                       : Kind::Io;
    return fail(kind, std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ")",
                code);
}

// The name is later used relative to the parent's descriptor, so a slash or a dot name could lead
// out of that folder, and a NUL would cut the name short in c_str().
bool valid_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool valid_identity(std::string_view identity) {
    return !identity.empty() && identity.size() <= kMaxIdentityBytes;
}

// One generator per thread needs no lock. A name that is taken all the same makes the O_EXCL open
// in create_one fail instead of reusing the file.
std::string temporary_name() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return ".quorvy-new-" + std::to_string(random());
}

bool program_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // With "/usr/bin:/bin" the first pass takes bytes 0 to 8 and the next starts at 9; no
        // further colon is found, so the end is the length, 13, and start becomes 14, which ends
        // the loop.
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const auto candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Lazily unmounts the FUSE mount at `root`: the kernel itself where this process may (root),
// else fusermount3, which lets a user undo a mount of their own.
bool lazy_unmount(const fs::path& root) {
    if (::geteuid() == 0) return ::umount2(root.c_str(), MNT_DETACH) == 0;
    // posix_spawnp wants writable argument strings, so they live in locals that last until the
    // child has been waited for.
    std::string program = "fusermount3";
    std::string unmount = "-u";
    std::string lazy = "-z";
    std::string target = root.string();
    char* argv[] = {program.data(), unmount.data(), lazy.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; giving up there would leave the
    // child unreaped and its result unknown.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A helper killed by a signal counts as a failure, just as a non-zero exit code does.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FuseCloudFiles final : public CloudFiles {
  public:
    // The map is emptied under the lock but the unmounting happens outside it: a callback still
    // running may call an execute method, which needs the same lock in find.
    ~FuseCloudFiles() override {
        std::map<ConnectionKey, std::shared_ptr<FuseConnection>> live;
        {
            std::lock_guard lock(mutex_);
            live.swap(connections_);
        }
        for (auto& [key, connection] : live) connection->unmount();
    }

    std::string backend_name() const override { return "fuse"; }
    bool is_available() const override { return fuse_backend_usable(); }

    bool detach_stale_mount(const fs::path& root) override {
        {
            std::lock_guard lock(mutex_);
            for (const auto& [key, live] : connections_) {
                // A root this object serves itself has a live mount, which must not be pulled
                // away.
                if (live->root() == root) return false;
            }
        }
        // statfs always reaches the file system: a stat may be answered from attributes the
        // kernel cached while the daemon was alive.
        struct statfs fs_info {};
        // Only ENOTCONN marks a mount whose daemon is gone. A call that succeeds, or fails with
        // something else such as ENOENT, leaves the path alone.
        if (::statfs(root.c_str(), &fs_info) == 0 || errno != ENOTCONN) return false;
        return lazy_unmount(root);
    }

    CfResult<void> register_sync_root(const SyncRootRegistration& registration,
                                      RegisterMode) override {
        std::error_code ec;
        if (!fs::is_directory(registration.root, ec)) {
            return fail(Kind::NotFound, "the sync root folder does not exist");
        }
        // Update and Fresh both leave exactly this record in place.
        const nlohmann::ordered_json record = {
            {"id", registration.id},
            {"displayName", registration.display_name},
            {"providerName", registration.provider_name},
            {"providerVersion", registration.provider_version},
            {"providerId", registration.provider_id},
            {"icon", registration.icon.string()},
        };
        // Text that is not valid UTF-8 is written with replacement characters; the default handler
        // would throw out of this method.
        const auto text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Going through access_path puts the record on the real folder even while the root is
        // mounted.
        if (const int err = write_xattr(access_path(registration.root), kRegistrationXattr, text)) {
            return fail_errno(err);
        }
        return {};
    }

    CfResult<void> unregister_sync_root(const fs::path& root) override {
        // The connection has to go first: the attribute is removed by the plain root path, which
        // leads to the folder beneath only once the mount is off it.
        if (auto live = take_connection_of_root(root)) live->unmount();
        if (::lremovexattr(root.c_str(), kRegistrationXattr) != 0) {
            const int err = errno;
            if (err == ENODATA) return fail(Kind::NotFound, "the folder is not registered");
            return fail_errno(err);
        }
        return {};
    }

    CfResult<ConnectionKey> connect_sync_root(const fs::path& root,
                                              SyncRootCallbacks callbacks) override {
        if (!fuse_backend_usable()) return fail(Kind::Unavailable, "FUSE is not usable here");
        {
            std::lock_guard lock(mutex_);
            for (const auto& [key, live] : connections_) {
                if (live->root() == root) return fail(Kind::InvalidArgument, "already connected");
            }
        }
        // A dead mount would make the attribute read and the open below fail, so it is cleared
        // first. The result is not needed: with nothing to detach, the folder is simply used as it
        // is.
        detach_stale_mount(root);
        if (!read_xattr(root.string(), kRegistrationXattr)) {
            return fail(Kind::NotConnected, "the folder is not registered as a sync root");
        }
        // Opened before the mount: afterwards this descriptor is the only way to the files.
        const int dir_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return fail_errno(errno);
        ConnectionKey key;
        {
            std::lock_guard lock(mutex_);
            // Taken before the mount because the connection is built with its key. A failed mount
            // uses up its number, and counting starts at 1, so 0 never names a connection.
            key = next_key_++;
        }
        auto connection = std::make_shared<FuseConnection>(key, root, dir_fd, std::move(callbacks));
        // On failure the connection is dropped without having entered the map, so later lookups
        // cannot find it.
        if (auto mounted = connection->mount(); !mounted) return make_unexpected(mounted.error());
        std::lock_guard lock(mutex_);
        connections_.emplace(key, std::move(connection));
        return key;
    }

    CfResult<void> disconnect_sync_root(ConnectionKey key) override {
        std::shared_ptr<FuseConnection> connection;
        {
            std::lock_guard lock(mutex_);
            const auto it = connections_.find(key);
            if (it == connections_.end()) return fail(Kind::NotConnected, "no such connection");
            // Once the entry is out of the map, new calls with this key get NotConnected. The
            // local pointer keeps the object alive for the unmount, which runs without the lock
            // for the same reason as in the destructor.
            connection = std::move(it->second);
            connections_.erase(it);
        }
        connection->unmount();
        return {};
    }

    CfResult<std::vector<PlaceholderResult>> create_placeholders(
        const fs::path& parent, std::span<const PlaceholderSpec> specs) override {
        auto [connection, rel] = connection_of(parent);
        if (!connection)
            return fail(Kind::NotConnected, "the folder is not below a connected root");
        // Opened relative to the descriptor held from before the mount, so the new files are made
        // in the real folder and not by way of FUSE. O_NOFOLLOW refuses a parent that is itself a
        // symbolic link.
        const int dir = ::openat(connection->dir_fd(), rel.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return fail_errno(errno);
        std::vector<PlaceholderResult> results;
        results.reserve(specs.size());
        // A spec that fails puts its error in its own slot and the loop goes on, so result i
        // belongs to spec i.
        for (const auto& spec : specs) results.push_back(create_one(*connection, dir, spec));
        ::close(dir);
        return results;
    }

    CfResult<void> convert_to_placeholder(const fs::path& path, std::string_view identity,
                                          bool mark_in_sync) override {
        if (!valid_identity(identity)) return fail(Kind::InvalidArgument, "bad identity");
        auto [connection, rel] = connection_of(path);
        if (!connection) return fail(Kind::NotConnected, "the path is not below a connected root");
        const int fd =
            ::openat(connection->dir_fd(), rel.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail_errno(errno);
        struct stat st {};
        ::fstat(fd, &st);
        CfResult<void> outcome;
        // The identity attribute alone decides whether an item is a placeholder; an existing one
        // is kept unchanged.
        if (read_xattr_fd(fd, kIdentityXattr)) {
            outcome = fail(Kind::AlreadyExists, "already a placeholder");
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            outcome = fail(Kind::InvalidArgument, "neither a file nor a folder");
        } else {
            // The content is already here, so a file of 1200 bytes is stored as hydrated with
            // logical size 1200, while a folder is stored as not hydrated with size 0.
            const StoredState state{S_ISREG(st.st_mode), mark_in_sync,
                                    S_ISREG(st.st_mode) ? st.st_size : 0};
            // State goes before identity: if the second write fails, the item has no identity and
            // still counts as plain, so it never becomes a placeholder without a state.
            int err = write_xattr_fd(fd, kStateXattr, encode_state(state));
            if (err == 0) err = write_xattr_fd(fd, kIdentityXattr, identity);
            if (err != 0) outcome = fail_errno(err);
            // The attributes were changed behind the mount, so its remembered state for this inode
            // must go, even after a failed write, which may have replaced the state already.
            connection->state_cache().forget(st.st_ino);
        }
        ::close(fd);
        return outcome;
    }

    CfResult<void> dehydrate_placeholder(const fs::path& path) override {
        auto [connection, rel] = connection_of(path);
        if (!connection) return fail(Kind::NotConnected, "the path is not below a connected root");
        return connection->dehydrate(rel);
    }

    CfResult<void> set_pin_state(const fs::path& path, bool pinned) override {
        const auto at = access_path(path);
        struct stat st {};
        // lstat does not follow a symbolic link, so a link is refused below as not being a regular
        // file, whatever it points to.
        if (::lstat(at.c_str(), &st) != 0) return fail_errno(errno);
        if (!S_ISREG(st.st_mode) || !read_xattr(at, kIdentityXattr)) {
            return fail(Kind::NotPlaceholder, "not a file placeholder");
        }
        if (pinned) {
            // The pin is an attribute with the value "1"; releasing removes it, and ENODATA then
            // means the file was not pinned, which counts as success.
            if (const int err = write_xattr(at, kPinXattr, "1")) return fail_errno(err);
        } else if (::lremovexattr(at.c_str(), kPinXattr) != 0 && errno != ENODATA) {
            return fail_errno(errno);
        }
        return {};
    }

    CfResult<void> execute_transfer_data(ConnectionKey key, TransferKey transfer,
                                         std::span<const std::byte> data, std::int64_t offset,
                                         std::int64_t length, CompletionStatus status) override {
        // The shared pointer from find keeps the connection alive through this call even if
        // another thread disconnects the key meanwhile.
        auto connection = find(key);
        if (!connection) return fail(Kind::NotConnected, "no such connection");
        return connection->transfer(transfer, data, offset, length, status);
    }

    CfResult<void> execute_ack_delete(ConnectionKey key, TransferKey transfer,
                                      CompletionStatus status) override {
        auto connection = find(key);
        if (!connection) return fail(Kind::NotConnected, "no such connection");
        return connection->acknowledge(transfer, status);
    }

    CfResult<void> execute_ack_rename(ConnectionKey key, TransferKey transfer,
                                      CompletionStatus status) override {
        // Deletes and renames are acknowledged the same way, since the transfer key alone names
        // the waiting request.
        return execute_ack_delete(key, transfer, status);
    }

    CfResult<void> report_progress(ConnectionKey key, TransferKey transfer, std::int64_t total,
                                   std::int64_t completed) override {
        auto connection = find(key);
        if (!connection) return fail(Kind::NotConnected, "no such connection");
        return connection->progress(transfer, total, completed);
    }

    CfResult<PlaceholderState> query_placeholder_state(const fs::path& path) override {
        const auto at = access_path(path);
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return fail_errno(errno);
        PlaceholderState state;
        state.is_directory = S_ISDIR(st.st_mode);
        auto identity = read_xattr(at, kIdentityXattr);
        // Without an identity the item is plain: only is_directory has been filled in and the
        // other fields keep their defaults.
        if (!identity) return state;
        const auto stored_text = read_xattr(at, kStateXattr);
        const auto stored = stored_text ? decode_state(*stored_text) : std::nullopt;
        state.is_placeholder = true;
        state.identity = std::move(*identity);
        state.pinned = !state.is_directory && read_xattr(at, kPinXattr) == "1";
        // A missing or undecodable state still leaves the item a placeholder, reported as not in
        // sync, not hydrated and of size 0.
        if (stored) {
            state.in_sync = stored->in_sync;
            state.hydrated = !state.is_directory && stored->hydrated;
            state.logical_size = state.is_directory ? 0 : stored->logical_size;
        }
        return state;
    }

  private:
    PlaceholderResult create_one(FuseConnection& connection, int dir, const PlaceholderSpec& spec) {
        if (!valid_name(spec.name) || !valid_identity(spec.identity) || spec.size < 0) {
            return fail(Kind::InvalidArgument, "bad placeholder: " + spec.name);
        }
        struct stat st {};
        // Spares the work for a name already taken. It settles nothing on its own: an item that
        // appears after this check is caught by the rename below.
        if (::fstatat(dir, spec.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return PlaceholderOutcome::AlreadyExisted;
        }
        // Made complete under a hidden name, then moved into place without replacing anything,
        // so no program ever sees a half-made placeholder.
        const auto temp = temporary_name();
        // No content is written, so the file on disk stays empty; the size programs are to see is
        // kept only in the state attribute.
        const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return fail_errno(errno);
        int err = write_xattr_fd(fd, kIdentityXattr, spec.identity);
        if (err == 0) {
            err = write_xattr_fd(fd, kStateXattr,
                                 encode_state({false, spec.mark_in_sync, spec.size}));
        }
        const timespec times[2] = {{spec.modified_unix_seconds, 0},
                                   {spec.modified_unix_seconds, 0}};
        if (err == 0 && ::futimens(fd, times) != 0) err = errno;
        // An inode number is reused: what the mount knew of an earlier file with it is gone.
        if (struct stat made{}; ::fstat(fd, &made) == 0) {
            connection.state_cache().forget(made.st_ino);
        }
        ::close(fd);
        // RENAME_NOREPLACE makes the check and the move one step. If another program took the name
        // in between, this gives EEXIST, the temporary file is removed and the result is
        // AlreadyExisted, not an error.
        if (err == 0 &&
            ::renameat2(dir, temp.c_str(), dir, spec.name.c_str(), RENAME_NOREPLACE) != 0) {
            err = errno;
        }
        if (err != 0) {
            ::unlinkat(dir, temp.c_str(), 0);
            if (err == EEXIST) return PlaceholderOutcome::AlreadyExisted;
            return fail_errno(err);
        }
        return PlaceholderOutcome::Created;
    }

    std::shared_ptr<FuseConnection> find(ConnectionKey key) {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(key);
        return it == connections_.end() ? nullptr : it->second;
    }

    std::pair<std::shared_ptr<FuseConnection>, std::string> connection_of(const fs::path& path) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<FuseConnection> best;
        std::string best_rel;
        for (const auto& [key, live] : connections_) {
            auto rel = live->relative_of(path);
            // Roots may be nested, and the longest one holding the path wins: for
            // /home/u/Drive/Team/a, the root /home/u/Drive/Team (18 characters) beats
            // /home/u/Drive (13).
            if (rel && (!best || live->root().string().size() > best->root().string().size())) {
                best = live;
                best_rel = *rel;
            }
        }
        return {best, best_rel};
    }

    // Finding and removing under one lock means that only one of several threads can get the
    // connection and unmount it.
    std::shared_ptr<FuseConnection> take_connection_of_root(const fs::path& root) {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->second->root() == root) {
                auto live = std::move(it->second);
                connections_.erase(it);
                return live;
            }
        }
        return nullptr;
    }

    // Reaches `path` behind a mount of ours (never through it), or as it is.
    std::string access_path(const fs::path& path) {
        auto [connection, rel] = connection_of(path);
        return connection ? connection->backing_path(rel) : path.string();
    }

    // Guards the map and the key counter. It is not recursive, and connection_of and access_path
    // take it, so neither may be called while it is held.
    std::mutex mutex_;
    std::map<ConnectionKey, std::shared_ptr<FuseConnection>> connections_;
    ConnectionKey next_key_ = 1;
};

}  // namespace

// Needs read and write access to the FUSE device and, except for root, the fusermount3 helper.
// Nothing is cached: connect_sync_root asks again, so the answer may change while the program
// runs.
bool fuse_backend_usable() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return false;
    return ::geteuid() == 0 || program_on_path("fusermount3");
}

std::shared_ptr<CloudFiles> make_fuse_cloud_files() {
    return std::make_shared<FuseCloudFiles>();
}

// The backend is chosen at the time of the call; an object already handed out does not switch if
// FUSE becomes usable later.
std::shared_ptr<CloudFiles> make_default_cloud_files() {
    return fuse_backend_usable() ? make_fuse_cloud_files() : make_unavailable_cloud_files();
}

}  // namespace quorvy::cloud_files
