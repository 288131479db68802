#pragma once
// An echo-suppression registry that records its calls ("+path" for suppress, "-path" for
// release), and a whole-file reader for the assertions beside it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sync/echo_suppression.h"

namespace quorvy {

class RecordingSuppression final : public EchoSuppression {
  public:
    void suppress_path(std::string_view path) override { calls.push_back("+" + std::string(path)); }
    void release_path(std::string_view path) override { calls.push_back("-" + std::string(path)); }
    bool is_path_suppressed(std::string_view) override { return false; }
    void begin_global_window() override {}
    void end_global_window() override {}
    std::vector<std::string> calls;
};

inline std::string contents_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quorvy
