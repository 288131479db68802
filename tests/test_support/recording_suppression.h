#pragma once
// An echo-suppression registry that records its calls: "+path" for suppress and "-path" for
// release in order, how deep each path is suppressed now, and the global windows.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/echo_suppression.h"

namespace quorvy {

class RecordingSuppression final : public EchoSuppression {
  public:
    void suppress_path(std::string_view path) override {
        std::lock_guard lock(mutex);
        calls.push_back("+" + std::string(path));
        suppressed.emplace_back(path);
        ++depth[std::string(path)];
    }
    void release_path(std::string_view path) override {
        std::lock_guard lock(mutex);
        calls.push_back("-" + std::string(path));
        --depth[std::string(path)];
    }
    bool is_path_suppressed(std::string_view path) override {
        std::lock_guard lock(mutex);
        const auto it = depth.find(std::string(path));
        return it != depth.end() && it->second > 0;
    }
    void begin_global_window() override {
        std::lock_guard lock(mutex);
        ++windows_open;
    }
    void end_global_window() override {
        std::lock_guard lock(mutex);
        --windows_open;
        ++windows_closed;
    }

    bool was_suppressed(const std::string& path) {
        std::lock_guard lock(mutex);
        return std::find(suppressed.begin(), suppressed.end(), path) != suppressed.end();
    }
    // Every suppression was released as often as it was taken.
    bool balanced() {
        std::lock_guard lock(mutex);
        return std::all_of(depth.begin(), depth.end(), [](const auto& d) { return d.second == 0; });
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> suppressed;
    std::map<std::string, int> depth;
    int windows_open = 0;
    int windows_closed = 0;
};

}  // namespace quorvy
