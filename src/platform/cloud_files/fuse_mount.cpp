// The file system the FUSE backend mounts over a sync root: every operation is served relative
// to the descriptor of the drive folder opened before the mount, so the files stay where they
// are. Opening a dehydrated placeholder starts its fetch, and each read waits only until its own
// range is on disk; deletes and renames ask the provider first.
#define FUSE_USE_VERSION 314
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/cloud_files/fuse_connection.h"

namespace quorvy::cloud_files {
namespace {

constexpr const char* kNewPlaceholderPrefix = ".quorvy-new-";

struct OpenFile {
    int fd = -1;
    ino_t ino = 0;
    bool placeholder = false;
    bool dirtied = false;
    // The fetch still writing the file when it was opened; reads wait for their range.
    std::shared_ptr<Hydration> hydration;
};

FuseConnection& connection() {
    return *static_cast<FuseConnection*>(fuse_get_context()->private_data);
}

std::string rel_of(const char* path) {
    if (path == nullptr || path[0] == '\0' || (path[0] == '/' && path[1] == '\0')) return ".";
    return path[0] == '/' ? std::string(path + 1) : std::string(path);
}

OpenFile* open_file(fuse_file_info* fi) {
    return fi ? reinterpret_cast<OpenFile*>(fi->fh) : nullptr;
}

int result(int rc) {
    return rc == 0 ? 0 : -errno;
}

std::optional<StoredState> state_of_fd(int fd) {
    const auto text = read_xattr_fd(fd, kStateXattr);
    return text ? decode_state(*text) : std::nullopt;
}

// The state of `name` in the folder `dir`, read through a descriptor of the file itself: a path
// below /proc/self/fd costs a walk through the proc file system on every call.
std::optional<StoredState> state_at(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto state = state_of_fd(fd);
    ::close(fd);
    return state;
}

// The placeholder state of an entry whose attributes are `st`. Only an empty file can be a
// dehydrated placeholder, so the rest is never looked at; for empty files, what a listing or an
// earlier call learned serves until the file changes.
std::optional<StoredState> known_state(FuseConnection& c, int dir, const char* name,
                                       const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0) return std::nullopt;
    auto& cache = c.state_cache();
    if (auto known = cache.find(st.st_ino, st.st_ctim)) return *known;
    const auto generation = cache.generation();
    auto state = state_at(dir, name);
    cache.store(st.st_ino, st.st_ctim, state, generation);
    return state;
}

// Extended attribute namespaces the drive never stores. Programs ask for them of every file
// (`ls -l` asks for the security label and the access lists of each entry); refusing them
// at once, without touching the backing file, also tells those programs to stop asking.
bool foreign_namespace(const char* name) {
    return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "system.", 7) == 0 ||
           std::strncmp(name, "trusted.", 8) == 0;
}

bool placeholder_attribute(const char* name) {
    return std::strncmp(name, "user.quorvy.", 12) == 0;
}

// A dehydrated file holds no data; programs see its logical size.
void apply_logical_size(struct stat* st, const std::optional<StoredState>& state) {
    if (state && !state->hydrated) {
        st->st_size = state->logical_size;
        st->st_blocks = 0;
    }
}

// The content of a placeholder changed through the mount: it is no longer in sync.
void mark_dirty(FuseConnection& c, OpenFile& file) {
    if (!file.placeholder || file.dirtied) return;
    file.dirtied = true;
    if (auto state = state_of_fd(file.fd)) {
        state->in_sync = false;
        state->hydrated = true;
        write_xattr_fd(file.fd, kStateXattr, encode_state(*state));
        c.state_cache().forget(file.ino);
    }
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
    // Nothing changes a file behind the mount except this program, which drops the kernel's
    // pages itself when it does (a fetch, a dehydration): no attribute-driven invalidation.
    if (conn->capable & FUSE_CAP_EXPLICIT_INVAL_DATA) {
        conn->want |= FUSE_CAP_EXPLICIT_INVAL_DATA;
        conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    }
    cfg->use_ino = 1;
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    cfg->attr_timeout = 1.0;
    cfg->entry_timeout = 1.0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    auto& c = connection();
    if (auto* file = open_file(fi)) {
        if (::fstat(file->fd, st) != 0) return -errno;
        if (S_ISREG(st->st_mode) && st->st_size == 0) apply_logical_size(st, state_of_fd(file->fd));
        return 0;
    }
    const auto rel = rel_of(path);
    if (::fstatat(c.dir_fd(), rel.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    apply_logical_size(st, known_state(c, c.dir_fd(), rel.c_str(), *st));
    return 0;
}

int op_readlink(const char* path, char* buf, size_t size) {
    const auto n = ::readlinkat(connection().dir_fd(), rel_of(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int op_mkdir(const char* path, mode_t mode) {
    return result(::mkdirat(connection().dir_fd(), rel_of(path).c_str(), mode));
}

int op_unlink(const char* path) {
    auto& c = connection();
    const auto rel = rel_of(path);
    if (const int rc = c.ask_delete(rel, false); rc != 0) return -rc;
    return result(::unlinkat(c.dir_fd(), rel.c_str(), 0));
}

int op_rmdir(const char* path) {
    auto& c = connection();
    const auto rel = rel_of(path);
    if (const int rc = c.ask_delete(rel, true); rc != 0) return -rc;
    return result(::unlinkat(c.dir_fd(), rel.c_str(), AT_REMOVEDIR));
}

int op_symlink(const char* target, const char* link) {
    return result(::symlinkat(target, connection().dir_fd(), rel_of(link).c_str()));
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    auto& c = connection();
    const auto src = rel_of(from);
    const auto dst = rel_of(to);
    struct stat st {};
    if (::fstatat(c.dir_fd(), src.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (const int rc = c.ask_rename(src, dst, S_ISDIR(st.st_mode)); rc != 0) return -rc;
    // The target is changed too: an exchange moves it to the source's place, a plain rename
    // replaces (deletes) it. Both are asked like any rename or delete of it.
    struct stat target {};
    if ((flags & RENAME_NOREPLACE) == 0 &&
        ::fstatat(c.dir_fd(), dst.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        const bool directory = S_ISDIR(target.st_mode);
        const int rc = (flags & RENAME_EXCHANGE) != 0 ? c.ask_rename(dst, src, directory)
                                                      : c.ask_delete(dst, directory);
        if (rc != 0) return -rc;
    }
    return result(::renameat2(c.dir_fd(), src.c_str(), c.dir_fd(), dst.c_str(), flags));
}

int op_link(const char* from, const char* to) {
    auto& c = connection();
    return result(::linkat(c.dir_fd(), rel_of(from).c_str(), c.dir_fd(), rel_of(to).c_str(), 0));
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (auto* file = open_file(fi)) return result(::fchmod(file->fd, mode));
    return result(::fchmodat(connection().dir_fd(), rel_of(path).c_str(), mode, 0));
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (auto* file = open_file(fi)) return result(::fchown(file->fd, uid, gid));
    return result(
        ::fchownat(connection().dir_fd(), rel_of(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int truncate_fd(FuseConnection& c, int fd, ino_t ino, off_t size, bool placeholder) {
    if (::ftruncate(fd, size) != 0) return -errno;
    if (placeholder) {
        if (auto state = state_of_fd(fd)) {
            write_xattr_fd(fd, kStateXattr, encode_state({true, false, size}));
            c.state_cache().forget(ino);
        }
    }
    return 0;
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (auto* file = open_file(fi)) {
        file->dirtied = true;
        return truncate_fd(connection(), file->fd, file->ino, size, file->placeholder);
    }
    auto& c = connection();
    const auto rel = rel_of(path);
    const int fd = ::openat(c.dir_fd(), rel.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st {};
    ::fstat(fd, &st);
    const auto state = state_of_fd(fd);
    int rc = 0;
    // Keeping part of a dehydrated file needs its content first.
    if (state && !state->hydrated && size != 0) rc = -c.hydrate(rel, st.st_ino);
    if (rc == 0) rc = truncate_fd(c, fd, st.st_ino, size, state.has_value());
    ::close(fd);
    return rc;
}

void close_open_file(std::uint64_t handle) {
    std::unique_ptr<OpenFile> file(reinterpret_cast<OpenFile*>(handle));
    ::close(file->fd);
}

void close_dir(std::uint64_t handle) {
    ::closedir(reinterpret_cast<DIR*>(handle));
}

int finish_open(FuseConnection& c, const std::string& rel, int fd, fuse_file_info* fi) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    auto file = std::make_unique<OpenFile>();
    file->fd = fd;
    file->ino = st.st_ino;
    c.opened(st.st_ino);
    if (S_ISREG(st.st_mode)) {
        if (auto state = state_of_fd(fd)) {
            file->placeholder = true;
            if (fi->flags & O_TRUNC) {
                // Replaced content: nothing to fetch, and no longer what the server has.
                write_xattr_fd(fd, kStateXattr, encode_state({true, false, 0}));
                c.state_cache().forget(st.st_ino);
                file->dirtied = true;
            } else if (!state->hydrated) {
                // A reader reads along with the fetch; a writer waits for the whole file, so
                // that the fetch never overwrites what it wrote. So does the opener of an empty
                // file, whose reads the kernel answers without asking.
                const bool reader = (fi->flags & O_ACCMODE) == O_RDONLY && state->logical_size > 0;
                const int rc = reader ? c.start_hydration(rel, st.st_ino, file->hydration)
                                      : c.hydrate(rel, st.st_ino);
                if (rc != 0) {
                    c.closed(st.st_ino);
                    ::close(fd);
                    return -rc;
                }
            }
        }
    }
    {
        std::lock_guard lock(c.state_mutex());
        // The kernel keeps a file's pages across opens unless the program dropped the file's
        // content behind the mount since (a dehydration, a failed fetch). A fetch needs no
        // such drop: every page the kernel holds was read once its range was on disk.
        fi->keep_cache = c.take_changed(st.st_ino) ? 0 : 1;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(file.release());
    c.track(fi->fh, close_open_file);
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    auto& c = connection();
    const auto rel = rel_of(path);
    const int flags = (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(c.dir_fd(), rel.c_str(), flags);
    if (fd < 0) return -errno;
    return finish_open(c, rel, fd, fi);
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    auto& c = connection();
    const auto rel = rel_of(path);
    const int fd =
        ::openat(c.dir_fd(), rel.c_str(), fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    return finish_open(c, rel, fd, fi);
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    auto* file = open_file(fi);
    if (file->hydration) {
        const int rc =
            connection().wait_readable(*file->hydration, offset, static_cast<std::int64_t>(size));
        if (rc != 0) return -rc;
    }
    const auto n = ::pread(file->fd, buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    auto* file = open_file(fi);
    mark_dirty(connection(), *file);
    const auto n = ::pwrite(file->fd, buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) {
    return result(::fstatvfs(connection().dir_fd(), st));
}

int op_flush(const char*, fuse_file_info*) {
    return 0;
}

int op_release(const char*, fuse_file_info* fi) {
    auto& c = connection();
    c.closed(open_file(fi)->ino);
    c.untrack(fi->fh);
    close_open_file(fi->fh);
    return 0;
}

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
    const int fd = open_file(fi)->fd;
    return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

// A placeholder's own attributes changed through the mount: what the mount knew of its state
// no longer holds.
void forget_state(FuseConnection& c, const std::string& rel, const char* name) {
    if (!placeholder_attribute(name)) return;
    struct stat st {};
    if (::fstatat(c.dir_fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        c.state_cache().forget(st.st_ino);
    }
}

int op_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    if (foreign_namespace(name)) return -ENOTSUP;
    auto& c = connection();
    const auto rel = rel_of(path);
    const auto p = c.backing_path(rel);
    const int rc = result(::lsetxattr(p.c_str(), name, value, size, flags));
    forget_state(c, rel, name);
    return rc;
}

int op_getxattr(const char* path, const char* name, char* value, size_t size) {
    if (foreign_namespace(name)) return -ENOTSUP;
    const auto p = connection().backing_path(rel_of(path));
    const auto n = ::lgetxattr(p.c_str(), name, value, size);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_listxattr(const char* path, char* list, size_t size) {
    const auto p = connection().backing_path(rel_of(path));
    const auto n = ::llistxattr(p.c_str(), list, size);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_removexattr(const char* path, const char* name) {
    if (foreign_namespace(name)) return -ENOTSUP;
    auto& c = connection();
    const auto rel = rel_of(path);
    const auto p = c.backing_path(rel);
    const int rc = result(::lremovexattr(p.c_str(), name));
    forget_state(c, rel, name);
    return rc;
}

int op_opendir(const char* path, fuse_file_info* fi) {
    const int fd =
        ::openat(connection().dir_fd(), rel_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(dir);
    connection().track(fi->fh, close_dir);
    return 0;
}

// Entries go out with their positions in the folder, so each request continues where the last
// one stopped; an entry that did not fit is read again next time. (Without positions the library
// answers a listing with attributes as if it had none, and every later look at an entry costs a
// request of its own.)
int op_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
               fuse_readdir_flags flags) {
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    if (offset == 0) {
        ::rewinddir(dir);
    } else {
        ::seekdir(dir, offset);
    }
    auto& c = connection();
    const int dfd = ::dirfd(dir);
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    while (const dirent* entry = ::readdir(dir)) {
        // A placeholder being created appears only under its final name.
        if (std::strncmp(entry->d_name, kNewPlaceholderPrefix,
                         std::strlen(kNewPlaceholderPrefix)) == 0) {
            continue;
        }
        const off_t next = ::telldir(dir);
        struct stat st {};
        if (plus && ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            apply_logical_size(&st, known_state(c, dfd, entry->d_name, st));
            if (filler(buf, entry->d_name, &st, next, FUSE_FILL_DIR_PLUS) != 0) break;
        } else {
            st.st_ino = entry->d_ino;
            st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
            if (filler(buf, entry->d_name, &st, next, static_cast<fuse_fill_dir_flags>(0)) != 0) {
                break;
            }
        }
    }
    return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
    connection().untrack(fi->fh);
    close_dir(fi->fh);
    return 0;
}

int op_access(const char* path, int) {
    struct stat st {};
    return result(::fstatat(connection().dir_fd(), rel_of(path).c_str(), &st, AT_SYMLINK_NOFOLLOW));
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (auto* file = open_file(fi)) return result(::futimens(file->fd, tv));
    return result(
        ::utimensat(connection().dir_fd(), rel_of(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

fuse_operations make_operations() {
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.removexattr = op_removexattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.access = op_access;
    ops.utimens = op_utimens;
    return ops;
}

// The kernel reads ahead of a FUSE file 128 KiB at a time (and the mount can only lower that),
// so a file's first read, served by this process, costs a request per 128 KiB. The read-ahead
// of the mount itself can be widened where this process may (root); elsewhere it stays as is.
void widen_read_ahead(dev_t dev) {
    std::ofstream read_ahead("/sys/class/bdi/" + std::to_string(major(dev)) + ":" +
                             std::to_string(minor(dev)) + "/read_ahead_kb");
    if (read_ahead) read_ahead << "1024";
}

}  // namespace

CfResult<void> FuseConnection::mount() {
    static const fuse_operations ops = make_operations();
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "quorvy");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "fsname=quorvy,subtype=quorvy");
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        return make_unexpected(
            CloudFilesError(CloudFilesError::Kind::Unavailable, "fuse_new failed"));
    }
    if (fuse_mount(fuse_, root_.c_str()) != 0) {
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return make_unexpected(CloudFilesError(CloudFilesError::Kind::Unavailable,
                                               "could not mount over " + root_.string()));
    }
    std::promise<void> ended;
    loop_ended_ = ended.get_future().share();
    loop_ = std::thread([f = fuse_, ended = std::move(ended)]() mutable {
        fuse_loop_config* config = fuse_loop_cfg_create();
        // Each waiting fetch holds one request thread; the others keep serving.
        fuse_loop_cfg_set_max_threads(config, 64);
        fuse_loop_cfg_set_idle_threads(config, 8);
        fuse_loop_mt(f, config);
        fuse_loop_cfg_destroy(config);
        ended.set_value();
    });
    // Only now: a request to the new mount waits until the loop serves it.
    struct stat st {};
    if (::stat(root_.c_str(), &st) == 0) mount_dev_ = st.st_dev;
    if (mount_dev_ != 0) widen_read_ahead(mount_dev_);
    return {};
}

void FuseConnection::unmount(std::chrono::milliseconds loop_end_bound) {
    // Reads waiting for a fetch fail now; the fetches end at their provider's next answer.
    stop_.request_stop();
    {
        std::unique_lock lock(ops_mutex_);
        closing_ = true;
        for (auto& [key, op] : ops_) {
            if (auto* fetch = std::get_if<FetchOp>(&op)) fetch->failed = true;
        }
        // A callback that is running ends at its next answer, which now fails.
        callbacks_done_.wait(lock, [&] { return running_callbacks_ == 0; });
    }
    {
        std::unique_lock lock(state_mutex_);
        fetch_threads_done_.wait(lock, [&] { return fetch_threads_ == 0; });
    }
    if (fuse_ == nullptr || unmount_started_.exchange(true)) return;
    {
        // A program's close reaches the file system a moment after close() returned.
        std::unique_lock lock(handles_mutex_);
        handles_closed_.wait_for(lock, std::chrono::seconds(1), [&] { return handles_.empty(); });
    }
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    // A lazily detached mount lives on while a program keeps a file of it open; aborting the
    // connection ends it (and the request threads) at once.
    if (mount_dev_ != 0) {
        std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(minor(mount_dev_)) +
                            "/abort");
        if (abort) abort << "1";
    }
    if (loop_ended_.valid() && loop_ended_.wait_for(loop_end_bound) != std::future_status::ready) {
        std::shared_ptr<FuseConnection> self;
        try {
            self = shared_from_this();
        } catch (const std::bad_weak_ptr&) {
        }
        if (self) {
            // The mount is detached already; its last requests are served until the program
            // that holds a file lets go, and only then is everything freed.
            std::thread([self] { self->finish_loop(); }).detach();
            return;
        }
    }
    finish_loop();
}

void FuseConnection::finish_loop() {
    if (loop_.joinable()) loop_.join();
    if (fuse_ != nullptr) fuse_destroy(fuse_);
    fuse_ = nullptr;
    // Handles whose release never came (a program still held them): closed here.
    std::unordered_map<std::uint64_t, void (*)(std::uint64_t)> left;
    {
        std::lock_guard lock(handles_mutex_);
        left.swap(handles_);
    }
    for (const auto& [handle, close] : left) close(handle);
}

void FuseConnection::invalidate(const std::string& rel) {
    if (fuse_ == nullptr) return;
    const std::string path = rel == "." ? "/" : "/" + rel;
    fuse_invalidate_path(fuse_, path.c_str());  // -ENOENT when the kernel holds nothing of it
}

}  // namespace quorvy::cloud_files
