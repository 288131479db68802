#pragma once
// What the drive code needs of echo suppression: every write the program makes in the drive is
// wrapped in suppress/release of its drive-relative path ("\" separators), so that the local
// watcher does not take it for a user's change; a full rebuild keeps a global window open while
// it runs and for a quiet period after. The registry that the watcher consults implements this.
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvy {

// The paths that counted as suppressed at one moment, kept to judge later what happened then
// (the changes a watcher lost in an overflow, for one).
struct SuppressionSnapshot {
    bool everything = false;               // the global window was open
    std::unordered_set<std::string> keys;  // drive_path_key of each suppressed path

    // Whether `path`, or a folder above it, counted as suppressed.
    bool covers(std::string_view path) const;
    // Adds what `other` held.
    void merge(SuppressionSnapshot other);
};

class EchoSuppression {
  public:
    virtual ~EchoSuppression() = default;
    // Calls nest per path; each release starts the path's grace period.
    virtual void suppress_path(std::string_view relative_path) = 0;
    virtual void release_path(std::string_view relative_path) = 0;
    // Whether the path's own changes are the program's (the guard lets those through).
    virtual bool is_path_suppressed(std::string_view relative_path) = 0;
    // The global window: open while any build runs, and for the quiet period after the last.
    virtual void begin_global_window() = 0;
    virtual void end_global_window() = 0;
    // What counts as suppressed now; one that keeps no record (nothing is watched) has none.
    virtual SuppressionSnapshot snapshot() { return {}; }
};

// Echo suppression while no folder watcher runs: there is nobody to hide the program's own
// writes from, so every call is a no-op. The watcher's registry replaces it.
class UnwatchedSuppression final : public EchoSuppression {
  public:
    void suppress_path(std::string_view) override {}
    void release_path(std::string_view) override {}
    bool is_path_suppressed(std::string_view) override { return false; }
    void begin_global_window() override {}
    void end_global_window() override {}
};

// Suppresses one path for the life of the scope.
class ScopedSuppression {
  public:
    ScopedSuppression(EchoSuppression& suppression, std::string_view relative_path)
        : suppression_(suppression), path_(relative_path) {
        suppression_.suppress_path(path_);
    }
    ~ScopedSuppression() { suppression_.release_path(path_); }
    ScopedSuppression(const ScopedSuppression&) = delete;
    ScopedSuppression& operator=(const ScopedSuppression&) = delete;

  private:
    EchoSuppression& suppression_;
    std::string path_;
};

}  // namespace quorvy
