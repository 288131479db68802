#pragma once
// The one place a browser sign-in result waits for the interface: in memory and, for results
// that must survive the process, in pending_auth.json. Storing (memory and file) and taking
// (memory or file, then removal) are single steps against each other, and a code that an
// exchange has used is never offered again.
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/pending_auth.h"

namespace quorvy {

class PendingAuthStore {
  public:
    // Memory only: for a state built without a data folder.
    PendingAuthStore() = default;
    explicit PendingAuthStore(std::filesystem::path file) : file_(std::move(file)) {}
    PendingAuthStore(const PendingAuthStore&) = delete;
    PendingAuthStore& operator=(const PendingAuthStore&) = delete;

    const std::filesystem::path& file() const { return file_; }

    struct Stored {
        bool refused = false;  // the code was already used by an exchange: nothing kept
        // The same result as the one stored last (one hand-off reaches the program by more than
        // one way): it has been announced already and, once taken, is not kept again.
        bool duplicate = false;
        bool written = false;  // the file holds the result
        std::optional<std::string> write_error;
    };
    // Keeps the result in memory, replacing an older one, and with `write_file` also in the file.
    Stored store(const PendingAuthCallback& callback, bool write_file);

    struct Taken {
        std::optional<PendingAuthCallback> callback;
        // The file was there but unusable; it has been removed.
        enum class Problem { none, unreadable, unparsable } problem = Problem::none;
        std::string detail;  // the reason, without the file's content
    };
    // The result in memory (the file is then removed as well), else the file's, which is
    // removed whatever it holds. A result whose code was used is dropped, not answered.
    Taken take();

    // An exchange of `code` has been tried: forget the result that carries it, in memory and in
    // the file, and refuse it from now on.
    void consume(std::string_view code);

  private:
    bool used(std::string_view code) const;
    void remove_file_holding(std::string_view code);

    std::filesystem::path file_;
    std::mutex mutex_;
    std::optional<PendingAuthCallback> kept_;
    std::optional<PendingAuthCallback> last_stored_;
    std::deque<std::string> used_codes_;  // the latest few
};

// The largest pending_auth.json that is read.
inline constexpr std::size_t kMaxPendingAuthFileBytes = 64 * 1024;

// Reads pending_auth.json's text: {code, state} required, other keys ignored.
Result<PendingAuthCallback, std::string> parse_pending_auth(std::string_view text);

}  // namespace quorvy
