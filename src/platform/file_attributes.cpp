/*
 * Stores two marks on a path, read-only and hidden, each as the presence of one extended
 * attribute. The setters go through put and the reader through get, and both act on a link itself
 * instead of its target. The class holds no state, so each call works directly on the file system.
 */
#include "platform/file_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <system_error>

namespace quorvy {
namespace {

std::string errno_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// Sets or removes one mark; links are never followed (a mark on a link target outside the
// drive would be a write outside it).
Result<void, std::string> put(const std::filesystem::path& path, const char* name, bool on) {
    if (on) {
        // Flags of 0 create the attribute or replace it, so setting a mark twice succeeds. Only
        // its presence counts; get does not look at the value.
        if (::lsetxattr(path.c_str(), name, "1", 1, 0) != 0)
            return make_unexpected(errno_text(errno));
        return {};
    }
    // ENODATA means the mark was not there, which is already the wanted result.
    if (::lremovexattr(path.c_str(), name) != 0 && errno != ENODATA)
        return make_unexpected(errno_text(errno));
    return {};
}

Result<bool, std::string> get(const std::filesystem::path& path, const char* name) {
    char value[4];
    const auto n = ::lgetxattr(path.c_str(), name, value, sizeof value);
    // An attribute with an empty value returns 0 and still counts as set.
    if (n >= 0) return true;
    if (errno == ENODATA) return false;
    return make_unexpected(errno_text(errno));
}

// Writes both marks, so a leftover one is cleared: set_hidden_file also removes read-only. The two
// steps are separate: if the second fails, the first stays done.
Result<void, std::string> put_both(const std::filesystem::path& path, bool readonly, bool hidden) {
    if (auto r = put(path, kReadonlyXattr, readonly); !r) return r;
    return put(path, kHiddenXattr, hidden);
}

class XattrFileAttributes final : public FileAttributes {
  public:
    Result<void, std::string> set_plain_directory(const std::filesystem::path& path) override {
        return put_both(path, false, false);
    }
    Result<void, std::string> set_readonly_directory(const std::filesystem::path& path) override {
        return put_both(path, true, false);
    }
    Result<void, std::string> set_hidden_file(const std::filesystem::path& path) override {
        return put_both(path, false, true);
    }
    Result<void, std::string> clear_readonly(const std::filesystem::path& path) override {
        return put(path, kReadonlyXattr, false);
    }
    Result<FileMarks, std::string> marks(const std::filesystem::path& path) override {
        auto readonly = get(path, kReadonlyXattr);
        if (!readonly) return make_unexpected(readonly.error());
        auto hidden = get(path, kHiddenXattr);
        if (!hidden) return make_unexpected(hidden.error());
        return FileMarks{*readonly, *hidden};
    }
};

}  // namespace

std::shared_ptr<FileAttributes> make_xattr_file_attributes() {
    return std::make_shared<XattrFileAttributes>();
}

}  // namespace quorvy
