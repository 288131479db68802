/*
 * Keeps the latest sign-in result in memory, and on request in a file, until it is taken or its
 * code is consumed. The public steps store, take and consume each hold the mutex from start to
 * end, file work included, so they cannot interleave within the process. Other processes may touch
 * the same file, which is why take claims it by a rename and removal elsewhere first compares the
 * code. The list of used codes links the steps: consume fills it, while store and take check it.
 */
#include "app/pending_auth_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/api_readers.h"
#include "utils/utf8.h"

namespace quorvy {

bool read_json_value(const StrictJson& j, PendingAuthCallback& out, std::string& error) {
    return RecordReader("PendingAuthCallback")
        .required("code", out.code)
        .required("state", out.state)
        .read(j, error);
}

namespace {

constexpr std::size_t kUsedCodesKept = 16;

// On success text is set, possibly to an empty string; otherwise error holds the reason.
struct FileText {
    bool missing = false;
    std::optional<std::string> text;
    std::string error;
};

// Reads a regular file of bounded size without following a symbolic link.
FileText read_small_file(const std::filesystem::path& path) {
    FileText out;
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular-file
    // check below then turns the pipe away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.missing = errno == ENOENT;
        out.error = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        out.error = "it is not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > kMaxPendingAuthFileBytes) {
        out.error = "it is larger than " + std::to_string(kMaxPendingAuthFileBytes) + " bytes";
    } else {
        // The extra byte reveals growth. For a file of 120 bytes the buffer has 121: the first
        // read normally gets 120, and the next has room for one and returns 0 at the end of the
        // file. If a byte arrives instead, the buffer is full and the read is given up.
        std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.error = std::strerror(errno);
                break;
            }
            if (n == 0) {
                text.resize(got);
                out.text = std::move(text);
                break;
            }
            got += static_cast<std::size_t>(n);
            if (got == text.size()) {
                out.error = "it is growing while read";
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<PendingAuthCallback, std::string> parse_pending_auth(std::string_view text) {
    auto parsed = read_api_record<PendingAuthCallback>(text);
    if (!parsed) return make_unexpected(parsed.error().description);
    return *parsed;
}

// Takes no lock itself: the callers already hold the mutex, which is not recursive. The same goes
// for remove_file_holding.
bool PendingAuthStore::used(std::string_view code) const {
    return std::find(used_codes_.begin(), used_codes_.end(), code) != used_codes_.end();
}

void PendingAuthStore::remove_file_holding(std::string_view code) {
    if (file_.empty()) return;
    auto read = read_small_file(file_);
    if (!read.text) return;
    auto parsed = parse_pending_auth(*read.text);
    // A file with another code stays, since it may be a newer result that is still waiting.
    if (parsed && parsed->code == code) {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
}

PendingAuthStore::Stored PendingAuthStore::store(const PendingAuthCallback& callback,
                                                 bool write_file) {
    std::lock_guard lock(mutex_);
    Stored stored;
    if (used(callback.code)) {
        // A late copy of a result already exchanged (a second start that handed over after the
        // poll found the file): keep nothing, and take the copy that start wrote away.
        remove_file_holding(callback.code);
        stored.refused = true;
        return stored;
    }
    // The last stored result is remembered even after take has emptied the kept one. Storing A,
    // taking it and storing A again thus ends here; storing A twice without a take goes on, so the
    // second call can still write the file.
    if (last_stored_ == callback) {
        stored.duplicate = true;
        // Taken already: bringing it back would offer the code a second time.
        if (kept_ != callback) return stored;
    }
    last_stored_ = callback;
    kept_ = callback;
    if (write_file && !file_.empty()) {
        if (auto written = write_pending_auth(file_, callback); written) {
            stored.written = true;
        } else {
            // The result stays in memory even when the file could not be written.
            stored.write_error = written.error();
        }
    }
    return stored;
}

PendingAuthStore::Taken PendingAuthStore::take() {
    std::lock_guard lock(mutex_);
    Taken taken;
    if (kept_) {
        taken.callback = std::exchange(kept_, std::nullopt);
        // The file holds this result or an older one; left behind, a used code would come back
        // on the next poll and spoil the next sign-in.
        if (!file_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
        }
        return taken;
    }
    if (file_.empty()) return taken;

    // Claimed by a rename first, so that a result another process writes meanwhile stays.
    auto claimed = file_;
    claimed += ".taking";
    std::error_code ec;
    std::filesystem::rename(file_, claimed, ec);
    if (ec) {
        // No file is the normal case between sign-ins, so it is answered with neither a result nor
        // a problem.
        if (ec != std::errc::no_such_file_or_directory) {
            taken.problem = Taken::Problem::unreadable;
            taken.detail = ec.message();
        }
        return taken;
    }
    auto read = read_small_file(claimed);
    // Removed before the content is judged, so a bad file is reported once and not on every poll.
    std::filesystem::remove_all(claimed, ec);  // a link itself, never what it names
    if (!read.text) {
        taken.problem = Taken::Problem::unreadable;
        taken.detail = read.error;
        return taken;
    }
    if (!is_valid_utf8(*read.text)) {
        taken.problem = Taken::Problem::unreadable;
        taken.detail = "stream did not contain valid UTF-8";
        return taken;
    }
    auto parsed = parse_pending_auth(*read.text);
    if (!parsed) {
        taken.problem = Taken::Problem::unparsable;
        taken.detail = parsed.error();
        return taken;
    }
    // For a used code the answer is empty with no problem set, just as if there had been no file.
    if (!used(parsed->code)) taken.callback = std::move(*parsed);
    return taken;
}

void PendingAuthStore::consume(std::string_view code) {
    std::lock_guard lock(mutex_);
    // A code already listed is not added again, so repeated calls do not push others out. Once a
    // seventeenth code is added, the oldest goes.
    if (!used(code)) {
        used_codes_.emplace_back(code);
        if (used_codes_.size() > kUsedCodesKept) used_codes_.pop_front();
    }
    // Memory and file are checked separately because they can hold different codes.
    if (kept_ && kept_->code == code) kept_.reset();
    remove_file_holding(code);
}

}  // namespace quorvy
