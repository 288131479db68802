#pragma once
// Files for the tests to set up and to read back: whole-file writes and reads, and a drive tree
// listed as text for assertions.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace quorvy::test {

// Writes `bytes` at `path`, creating its parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether anything (a dangling link too) stands at `path`.
inline bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Every entry below `root` as "rel/" (folder), "rel -> target" (link) or "rel = contents".
inline std::set<std::string> tree_of(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto rel = it->path().lexically_relative(root).string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
        } else if (fs::is_directory(status)) {
            out.insert(rel + "/");
        } else {
            out.insert(rel + " = " + read_file(it->path()));
        }
    }
    return out;
}

}  // namespace quorvy::test
