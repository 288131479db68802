/*
 * Runs the fetches, permission questions and dehydrations of one mounted sync root against its
 * backing folder. A read of a dehydrated file starts or joins a detached fetch thread, which
 * registers a request and calls the provider; the provider's transfers write into the file and
 * wake readers as the filled start grows. Deletes and renames register a request in the same table
 * and read its verdict when the callback returns. ops_mutex_ guards requests and the closing flag,
 * state_mutex_ guards running fetches, open counts and change marks, and neither is held while a
 * provider callback runs.
 */
#include "platform/cloud_files/fuse_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvy::cloud_files {
namespace {

CloudFilesError error(CloudFilesError::Kind kind, std::string message, int code = 0) {
    return CloudFilesError(kind, std::move(message), code);
}

CloudFilesError io_error(int code) {
    return error(CloudFilesError::Kind::Io,
                 std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ")", code);
}

// Adds [start, end) to a set of merged ranges.
void cover(std::map<std::int64_t, std::int64_t>& ranges, std::int64_t start, std::int64_t end) {
    // An empty range adds nothing, so a zero-length transfer leaves the map as it was.
    if (start >= end) return;
    // The map stays sorted, disjoint and without touching neighbours. With {0:4, 8:12}, adding [4,
    // 8) first joins 0:4 because it ends at 4, then swallows 8:12 because it starts at 8, leaving
    // {0:12}. Only the one range that starts at or before the new start can reach it from the
    // left.
    auto it = ranges.upper_bound(start);
    if (it != ranges.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            start = prev->first;
            end = std::max(end, prev->second);
            it = ranges.erase(prev);
        }
    }
    while (it != ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges.erase(it);
    }
    ranges.emplace(start, end);
}

// Relies on cover having merged everything: full coverage is a single range from 0, and two ranges
// mean a gap. An empty file needs no bytes at all.
bool covers_all(const std::map<std::int64_t, std::int64_t>& ranges, std::int64_t size) {
    if (size == 0) return true;
    return ranges.size() == 1 && ranges.begin()->first == 0 && ranges.begin()->second >= size;
}

}  // namespace

// Takes over dir_fd, which the destructor closes.
FuseConnection::FuseConnection(ConnectionKey key, std::filesystem::path root, int dir_fd,
                               SyncRootCallbacks callbacks)
    : key_(key), root_(std::move(root)), dir_fd_(dir_fd), callbacks_(std::move(callbacks)) {}

// Unmounting comes first because requests and fetches reach the backing files through dir_fd_.
FuseConnection::~FuseConnection() {
    unmount();
    ::close(dir_fd_);
}

// Works on the text of the paths and does not resolve symbolic links. With root /d, the path
// /d/a/../b gives "b", /d itself gives "." and /other gives none. The whole first component is
// compared with "..", so a file named "..x" is still accepted.
std::optional<std::string> FuseConnection::relative_of(const std::filesystem::path& path) const {
    const auto rel = path.lexically_normal().lexically_relative(root_.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::string text = rel.string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text.empty() ? std::string(".") : text;
}

// For calls that take a path instead of a folder descriptor; the kernel resolves it starting from
// the folder behind dir_fd_.
std::string FuseConnection::backing_path(const std::string& rel) const {
    return "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + rel;
}

// Gathers what the provider is told about an item, read afresh from the backing file. A missing
// identity leaves that field at its default.
CallbackInfo FuseConnection::info_for(const std::string& rel, TransferKey key) {
    CallbackInfo info;
    info.connection_key = key_;
    info.transfer_key = key;
    info.relative_path = rel == "." ? std::filesystem::path() : std::filesystem::path(rel);
    info.full_path = rel == "." ? root_ : root_ / rel;
    const auto path = backing_path(rel);
    if (auto id = read_xattr(path, kIdentityXattr)) info.identity = std::move(*id);
    info.file_size = 0;
    // A dehydrated placeholder is empty on disk, so its size has to come from the stored state;
    // the size on disk counts only for items without one. A state that cannot be decoded, or a
    // failed stat, leaves 0.
    if (auto state = read_xattr(path, kStateXattr); state) {
        if (auto decoded = decode_state(*state)) info.file_size = decoded->logical_size;
    } else {
        struct stat st {};
        if (::fstatat(dir_fd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            info.file_size = st.st_size;
        }
    }
    return info;
}

// The check and the count share one lock, so no callback can slip in between them uncounted. Each
// call that returns true needs one leave_callback; after false the provider must not be called.
bool FuseConnection::enter_callback() {
    std::lock_guard lock(ops_mutex_);
    if (closing_) return false;
    ++running_callbacks_;
    return true;
}

void FuseConnection::leave_callback() {
    std::lock_guard lock(ops_mutex_);
    if (--running_callbacks_ == 0) callbacks_done_.notify_all();
}

// Registers the request before the provider hears of it, so an answer given inside the callback
// finds its entry. Keys count up from 1, so a late answer to a finished request finds nothing
// instead of hitting a newer one.
TransferKey FuseConnection::begin_request(std::variant<FetchOp, AckOp> op) {
    std::lock_guard lock(ops_mutex_);
    const auto key = next_transfer_++;
    ops_.emplace(key, std::move(op));
    return key;
}

// Accepts one piece of a fetch, from any thread, as long as the fetch callback has not returned;
// after that the key is gone and the answer is InvalidArgument.
CfResult<void> FuseConnection::transfer(TransferKey key, std::span<const std::byte> data,
                                        std::int64_t offset, std::int64_t length,
                                        CompletionStatus status) {
    std::unique_lock lock(ops_mutex_);
    if (closing_) return make_unexpected(error(CloudFilesError::Kind::NotConnected, "closing"));
    const auto it = ops_.find(key);
    if (it == ops_.end() || !std::holds_alternative<FetchOp>(it->second)) {
        return make_unexpected(error(CloudFilesError::Kind::InvalidArgument, "no such fetch"));
    }
    auto& op = std::get<FetchOp>(it->second);
    if (status != CompletionStatus::Success) {
        // A failure sticks: later successful pieces do not clear it, and the whole fetch ends in
        // EIO.
        op.failed = true;
        op.answered = true;
        return {};
    }
    if (offset < 0 || length < 0 || static_cast<std::uint64_t>(length) != data.size() ||
        offset + length > op.size) {
        return make_unexpected(
            error(CloudFilesError::Kind::InvalidArgument, "transfer outside the file"));
    }
    const int fd = op.fd;
    lock.unlock();
    // The write runs without the lock: other requests go on meanwhile. The request itself stays
    // registered until its callback has returned, so fd remains open.
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::pwrite(fd, data.data() + done, data.size() - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            lock.lock();
            // Looked up again because the table may have changed while the lock was released; the
            // old iterator cannot be relied on.
            if (auto again = ops_.find(key); again != ops_.end()) {
                std::get<FetchOp>(again->second).failed = true;
            }
            return make_unexpected(io_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The range is recorded only after its bytes are in the file, so no reader is let through to
    // data that is not there yet.
    lock.lock();
    std::shared_ptr<Hydration> hydration;
    std::int64_t ready = 0;
    if (auto again = ops_.find(key); again != ops_.end()) {
        auto& fetch = std::get<FetchOp>(again->second);
        fetch.answered = true;
        cover(fetch.covered, offset, offset + length);
        fetch.completed += length;
        hydration = fetch.hydration;
        // Only the unbroken stretch from 0 counts for readers. With {0:10, 20:30} ready is 10, and
        // bytes 20 to 30 become readable once the gap is filled.
        if (!fetch.covered.empty() && fetch.covered.begin()->first == 0) {
            ready = fetch.covered.begin()->second;
        }
    }
    lock.unlock();
    // Reads waiting for this range go on now.
    if (hydration) advance(*hydration, ready);
    return {};
}

// Stores the verdict for the asking thread, which collects it when its callback returns; a second
// answer before then replaces the first. Unlike transfer, this still works while closing, so a
// question already being asked can get its verdict.
CfResult<void> FuseConnection::acknowledge(TransferKey key, CompletionStatus status) {
    std::lock_guard lock(ops_mutex_);
    const auto it = ops_.find(key);
    if (it == ops_.end() || !std::holds_alternative<AckOp>(it->second)) {
        return make_unexpected(error(CloudFilesError::Kind::InvalidArgument, "no such request"));
    }
    std::get<AckOp>(it->second).status = status;
    return {};
}

// The amounts are not used; the result only tells the provider whether the request is still live.
CfResult<void> FuseConnection::progress(TransferKey key, std::int64_t, std::int64_t) {
    std::lock_guard lock(ops_mutex_);
    if (closing_) return make_unexpected(error(CloudFilesError::Kind::NotConnected, "closing"));
    if (!ops_.contains(key)) {
        return make_unexpected(error(CloudFilesError::Kind::InvalidArgument, "no such fetch"));
    }
    return {};
}

int FuseConnection::start_hydration(const std::string& rel, ino_t ino,
                                    std::shared_ptr<Hydration>& running) {
    running.reset();
    // Held from the lookup to the insertion below, so two readers arriving together cannot both
    // start a fetch.
    std::unique_lock lock(state_mutex_);
    if (auto it = hydrations_.find(ino); it != hydrations_.end()) {
        // A second reader reads along with the same fetch instead of starting its own.
        running = it->second;
        return 0;
    }
    // Opened relative to the backing folder, and a symbolic link as the last component fails
    // instead of being followed. The descriptor goes to the fetch thread if one starts; on the
    // other paths it is closed at the end of this method.
    const int fd = ::openat(dir_fd_, rel.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const auto text = read_xattr_fd(fd, kStateXattr);
    const auto state = text ? decode_state(*text) : std::nullopt;
    int err = 0;
    if (!state) {
        err = EIO;
    } else if (state->hydrated) {
        // An earlier fetch finished first.
    } else if (stop_.stop_requested() || !callbacks_.fetch_data) {
        err = EIO;
    } else if (::ftruncate(fd, state->logical_size) != 0) {
        // At its logical size from the start: whatever the kernel asks of the file meanwhile,
        // it learns the size the file will have, and reads wait for their range.
        err = errno;
    } else {
        state_cache_.forget(ino);
        running = std::make_shared<Hydration>();
        running->size = state->logical_size;
        hydrations_.emplace(ino, running);
        // Counted before the thread exists and under the lock, so there is no moment when a
        // started fetch is missing from the count.
        ++fetch_threads_;
        // The thread is detached and uses this object through a plain pointer, so the object must
        // outlive it; fetch_threads_ is what shows that it is still running. Everything else it
        // needs is copied, including the descriptor it must close.
        std::thread([this, rel, ino, fd, stored = *state, hydration = running] {
            run_fetch(rel, ino, fd, stored, hydration);
        }).detach();
        return 0;
    }
    ::close(fd);
    return err;
}

int FuseConnection::wait_readable(Hydration& hydration, std::int64_t offset, std::int64_t length) {
    // For a file of 100 bytes, a read of 50 at offset 90 is clipped to 100 and waits for the end
    // of the fetch, while a read of 40 at offset 0 goes on once ready reaches 40.
    const std::int64_t end = std::min(offset + std::max<std::int64_t>(length, 0), hydration.size);
    // The read that reaches the end waits for the fetch to finish: a download that turns out
    // wrong at its end (too short, too long) fails its reader instead of passing for the file.
    const bool to_end = end >= hydration.size;
    std::unique_lock lock(state_mutex_);
    const bool settled = hydration_progress_.wait(lock, stop_.get_token(), [&] {
        return hydration.done || (!to_end && hydration.ready >= end);
    });
    // The wait gives up unsatisfied only when a stop is requested; a range that is ready by then
    // still succeeds.
    if (!settled) return EIO;
    if (hydration.done && hydration.result != 0) return hydration.result;
    return 0;
}

int FuseConnection::hydrate(const std::string& rel, ino_t ino) {
    std::shared_ptr<Hydration> running;
    // Success with nothing running means the content is already complete, so there is nothing to
    // wait for.
    if (const int rc = start_hydration(rel, ino, running); rc != 0 || !running) return rc;
    std::unique_lock lock(state_mutex_);
    if (!hydration_progress_.wait(lock, stop_.get_token(), [&] { return running->done; })) {
        return EIO;
    }
    return running->result;
}

// Pieces may finish on several threads and report out of order, so a smaller value is ignored and
// ready never moves back. It takes state_mutex_, which is why transfer releases ops_mutex_ first.
void FuseConnection::advance(Hydration& hydration, std::int64_t ready) {
    std::lock_guard lock(state_mutex_);
    if (ready <= hydration.ready) return;
    hydration.ready = ready;
    hydration_progress_.notify_all();
}

void FuseConnection::run_fetch(const std::string& rel, ino_t ino, int fd, StoredState state,
                               const std::shared_ptr<Hydration>& hydration) {
    int result = fetch_into(rel, fd, state, hydration);
    // The hydrated mark is written only after the full content has arrived, so a fetch cut short
    // never looks complete. The in-sync flag and logical size carry over unchanged.
    if (result == 0 &&
        write_xattr_fd(fd, kStateXattr, encode_state({true, state.in_sync, state.logical_size})) !=
            0) {
        result = EIO;
    }
    // A failed fetch leaves no partial content behind: the placeholder stays dehydrated.
    if (result != 0 && ::ftruncate(fd, 0) != 0) result = EIO;
    ::close(fd);
    // Dropped after the new state is stored and before waiters wake, so they do not find the entry
    // from before the fetch.
    state_cache_.forget(ino);
    std::unique_lock lock(state_mutex_);
    hydration->done = true;
    hydration->result = result;
    if (result == 0) hydration->ready = hydration->size;
    // Waiting readers hold their own reference and still see the result. After a failure the next
    // reader finds no entry and starts a new fetch.
    hydrations_.erase(ino);
    // Pages of a failed fetch were read already: the next open drops them. The pages of a
    // complete one are the file's content, and the kernel keeps them.
    if (result != 0) changed_[ino] = true;
    hydration_progress_.notify_all();
    --fetch_threads_;
    // Notified at the thread's very end: unmount may destroy this object once it sees no fetch
    // thread left.
    std::notify_all_at_thread_exit(fetch_threads_done_, std::move(lock));
}

// Runs the provider's callback on the fetch thread and judges what arrived. The verdict is taken
// as soon as the callback returns, so all transfers must be finished by then.
int FuseConnection::fetch_into(const std::string& rel, int fd, const StoredState& state,
                               const std::shared_ptr<Hydration>& hydration) {
    FetchOp op;
    op.fd = fd;
    op.size = state.logical_size;
    op.hydration = hydration;
    const auto key = begin_request(op);
    const auto info = info_for(rel, key);
    // When the connection is closing the provider is not called; the request stays unanswered and
    // ends as EIO below.
    if (enter_callback()) {
        callbacks_.fetch_data(info, FetchDataParams{0, state.logical_size});
        leave_callback();
    }
    FetchOp finished;
    {
        std::lock_guard lock(ops_mutex_);
        finished = std::get<FetchOp>(ops_.at(key));
        ops_.erase(key);
    }
    // For 100 bytes, pieces 0 to 60 and 60 to 100 merge and pass, while 0 to 60 and 70 to 100
    // leave a gap and fail. An empty file still needs one successful transfer of length zero,
    // since silence counts as failure.
    if (!finished.answered || finished.failed || !covers_all(finished.covered, op.size)) {
        return EIO;
    }
    return 0;
}

int FuseConnection::ask_delete(const std::string& rel, bool is_directory) {
    // A provider that registered no callback has no say, and the delete is allowed.
    if (!callbacks_.notify_delete) return 0;
    const auto key = begin_request(AckOp{});
    if (enter_callback()) {
        callbacks_.notify_delete(info_for(rel, key), NotifyDeleteParams{is_directory});
        leave_callback();
    }
    // The provider has to acknowledge before its callback returns. No answer, also when closing
    // kept the callback from running, gives EIO; a refusal gives EACCES.
    std::lock_guard lock(ops_mutex_);
    const auto status = std::get<AckOp>(ops_.at(key)).status;
    ops_.erase(key);
    if (!status) return EIO;
    return *status == CompletionStatus::Success ? 0 : EACCES;
}

// Follows the same course as ask_delete. The item is described by its old path, and the target is
// passed as a full path below the root.
int FuseConnection::ask_rename(const std::string& rel, const std::string& target_rel,
                               bool is_directory) {
    if (!callbacks_.notify_rename) return 0;
    const auto key = begin_request(AckOp{});
    if (enter_callback()) {
        callbacks_.notify_rename(info_for(rel, key),
                                 NotifyRenameParams{is_directory, root_ / target_rel});
        leave_callback();
    }
    std::lock_guard lock(ops_mutex_);
    const auto status = std::get<AckOp>(ops_.at(key)).status;
    ops_.erase(key);
    if (!status) return EIO;
    return *status == CompletionStatus::Success ? 0 : EACCES;
}

void FuseConnection::opened(ino_t ino) {
    std::lock_guard lock(state_mutex_);
    ++open_counts_[ino];
}

void FuseConnection::closed(ino_t ino) {
    std::lock_guard lock(state_mutex_);
    // The entry goes away with the last close, because dehydrate takes the mere presence of an
    // entry to mean the file is open. Closing an unknown inode does nothing.
    if (auto it = open_counts_.find(ino); it != open_counts_.end() && --it->second <= 0) {
        open_counts_.erase(it);
    }
}

void FuseConnection::track(std::uint64_t handle, void (*close)(std::uint64_t)) {
    std::lock_guard lock(handles_mutex_);
    handles_.emplace(handle, close);
}

void FuseConnection::untrack(std::uint64_t handle) {
    std::lock_guard lock(handles_mutex_);
    handles_.erase(handle);
    // Wakes whoever waits for the kernel to release its last handle.
    if (handles_.empty()) handles_closed_.notify_all();
}

// Drops the content of a hydrated, in-sync placeholder that nobody has open.
CfResult<void> FuseConnection::dehydrate(const std::string& rel) {
    const auto fail = [](CloudFilesError::Kind kind, std::string text, int code = 0) {
        return make_unexpected(CloudFilesError(kind, std::move(text), code));
    };
    {
        // Held across the checks and the truncation, so no open can be counted and no fetch can
        // start in between. The caller must not hold state_mutex_ already. The first check that
        // fails decides the error; a placeholder that is already empty and dehydrated passes them
        // all and is left as it is.
        std::lock_guard lock(state_mutex_);
        const int fd = ::openat(dir_fd_, rel.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            return fail(err == ENOENT ? CloudFilesError::Kind::NotFound : CloudFilesError::Kind::Io,
                        std::strerror(err), err);
        }
        struct stat st {};
        ::fstat(fd, &st);
        const auto text = read_xattr_fd(fd, kStateXattr);
        const auto state = text ? decode_state(*text) : std::nullopt;
        CfResult<void> outcome;
        if (!state) {
            outcome = fail(CloudFilesError::Kind::NotPlaceholder, "not a placeholder");
        } else if (open_counts_.contains(st.st_ino) || hydrations_.contains(st.st_ino)) {
            outcome = fail(CloudFilesError::Kind::Busy, "the file is open");
        } else if (read_xattr_fd(fd, kPinXattr) == "1") {
            outcome = fail(CloudFilesError::Kind::Busy, "the file is pinned");
        } else if (!state->in_sync) {
            outcome = fail(CloudFilesError::Kind::Busy, "the file is not in sync");
        } else if (state->hydrated || st.st_size != 0) {
            // (Content without the hydrated mark: a fetch that the program's end cut short.)
            if (::ftruncate(fd, 0) != 0 ||
                write_xattr_fd(fd, kStateXattr, encode_state({false, true, state->logical_size})) !=
                    0) {
                const int err = errno;
                outcome = fail(CloudFilesError::Kind::Io, std::strerror(err), err);
            }
            // Set even when an error was recorded above, since the truncation may have succeeded
            // before the state could not be written.
            changed_[st.st_ino] = true;
            state_cache_.forget(st.st_ino);
        }
        ::close(fd);
        if (!outcome) return outcome;
    }
    // Called once the lock's block has ended, so the kernel's cache is dropped without holding up
    // opens or fetches that need state_mutex_.
    invalidate(rel);
    return {};
}

// Asking also clears the mark, so one change makes a single open drop the cached pages.
bool FuseConnection::take_changed(ino_t ino) {
    return changed_.erase(ino) > 0;
}

}  // namespace quorvy::cloud_files
