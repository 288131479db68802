#pragma once
// The second start's side of the single-instance hand-off: a per-user local socket on which the
// running instance listens. Each hand-off is one line of JSON {"args": [...], "cwd": "..."},
// answered "ok".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace quorvy::platform {

// $XDG_RUNTIME_DIR/com.quorvy.desktop.sock; without it, the same name in a private folder of
// this user, <local app data>/com.quorvy.desktop/run (created 0700; refused when it is not a
// folder of this user).
Result<std::string, std::string> single_instance_socket_path();

// `dir` created when missing, checked to be a real folder (not a symbolic link) of this user and
// made private (0700); its path.
Result<std::string, std::string> private_folder(const std::filesystem::path& dir);

// The longest hand-off line the running instance reads.
inline constexpr std::size_t kMaxHandOffBytes = 1 << 20;

enum class HandOff { Delivered, NoInstance };

// What a second start handed over: its arguments and working folder.
struct HandOffMessage {
    std::vector<std::string> args;
    std::string cwd;
};

// One hand-off line (without its newline) as the running instance reads it; none when it is
// not {"args": [texts], "cwd": text}.
std::optional<HandOffMessage> parse_hand_off(std::string_view line);

// Hands the arguments and the working folder to the instance listening on `socket_path`.
// NoInstance when nothing listens there; an error when a listener exists but does not take
// them (another user's socket, no answer in time).
Result<HandOff, std::string> hand_over_to_running_instance(
    const std::string& socket_path, const std::vector<std::string>& args, const std::string& cwd,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Holds an exclusive lock beside the socket, so that two starts at once decide one after the
// other which of them is the first. Unlocks when destroyed.
class StartLock {
  public:
    explicit StartLock(const std::string& socket_path);
    ~StartLock();
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    void release();
    bool locked() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The user id of the peer of a connected local socket, or none.
Result<unsigned, std::string> peer_uid(int socket_fd);

}  // namespace quorvy::platform
