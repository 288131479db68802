#pragma once
// The drive's file attributes (a read-only folder, a hidden file) kept as user extended
// attributes (user.quorvy.*). Never permission bits: a read-only mode on a folder would block
// the program's own writes inside it, and root ignores modes anyway. The marks are advisory,
// like the attributes they stand for.
#include <filesystem>
#include <memory>
#include <string>

#include "utils/result.h"

namespace quorvy {

inline constexpr const char* kReadonlyXattr = "user.quorvy.readonly";
inline constexpr const char* kHiddenXattr = "user.quorvy.hidden";

struct FileMarks {
    bool readonly = false;
    bool hidden = false;
};

class FileAttributes {
  public:
    virtual ~FileAttributes() = default;
    // A plain folder: neither read-only nor hidden.
    virtual Result<void, std::string> set_plain_directory(const std::filesystem::path& path) = 0;
    // A read-only folder (not hidden).
    virtual Result<void, std::string> set_readonly_directory(const std::filesystem::path& path) = 0;
    // A hidden file (not read-only).
    virtual Result<void, std::string> set_hidden_file(const std::filesystem::path& path) = 0;
    // Drops the read-only mark, keeping the others.
    virtual Result<void, std::string> clear_readonly(const std::filesystem::path& path) = 0;
    // The marks of `path` itself (a link is not followed); an error when it cannot be read.
    virtual Result<FileMarks, std::string> marks(const std::filesystem::path& path) = 0;
};

std::shared_ptr<FileAttributes> make_xattr_file_attributes();

}  // namespace quorvy
