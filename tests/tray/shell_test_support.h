#pragma once
// Small helpers of the tray and settings tests: a sync control that records what it is given,
// and guards that put an environment variable or the working folder back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/engine/sync_control.h"

namespace quorvy::testing {

class RecordingSyncControl : public SyncControl {
  public:
    bool is_scheduler_running() override { return false; }
    void start_scheduler() override {}
    Result<void, std::string> manual_sync() override { return {}; }
    Result<void, std::string> request_sync() override { return {}; }
    void set_sync_interval(std::uint64_t seconds) override { intervals.push_back(seconds); }
    Result<void, std::string> ensure_drive_structure(const std::string&) override { return {}; }
    void start_file_watcher() override {}

    std::vector<std::uint64_t> intervals;
};

// Sets (or with no value, unsets) an environment variable for the guard's lifetime.
class EnvGuard {
  public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class CurrentDirGuard {
  public:
    explicit CurrentDirGuard(const std::filesystem::path& dir)
        : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CurrentDirGuard() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    CurrentDirGuard(const CurrentDirGuard&) = delete;
    CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

  private:
    std::filesystem::path old_;
};

}  // namespace quorvy::testing
