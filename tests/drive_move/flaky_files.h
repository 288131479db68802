#pragma once
// The system's file operations for the drive-move tests, with faults on demand.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/file_ops.h"

namespace quorvy::drive_move_test {

namespace fs = std::filesystem;

class FlakyFiles final : public FileOps {
  public:
    bool other_volume = false;  // every rename fails as it does across file systems
    std::string fail_copy;      // copying a path that holds this text fails midway
    std::string fail_create;    // creating a folder whose path holds this text fails
    std::string fail_list;      // listing a folder whose path holds this text fails

    Result<void, std::error_code> create_directories(const fs::path& p) override {
        if (!fail_create.empty() && p.string().find(fail_create) != std::string::npos)
            return fault(std::errc::permission_denied);
        return real_->create_directories(p);
    }
    Result<void, std::error_code> rename_no_replace(const fs::path& a, const fs::path& b) override {
        if (other_volume) return fault(std::errc::cross_device_link);
        return real_->rename_no_replace(a, b);
    }
    Result<void, std::error_code> remove_tree(const fs::path& p) override {
        return real_->remove_tree(p);
    }
    Result<void, std::error_code> remove_file(const fs::path& p) override {
        return real_->remove_file(p);
    }
    Result<void, std::error_code> write_file(const fs::path& p, std::string_view b, WriteMode mode,
                                             const fs::path& temporary) override {
        return real_->write_file(p, b, mode, temporary);
    }
    Result<std::vector<std::string>, std::error_code> list_directory(const fs::path& p) override {
        if (!fail_list.empty() && p.string().find(fail_list) != std::string::npos)
            return fault(std::errc::io_error);
        return real_->list_directory(p);
    }
    Result<void, std::error_code> rename_replace(const fs::path& a, const fs::path& b) override {
        if (other_volume) return fault(std::errc::cross_device_link);
        return real_->rename_replace(a, b);
    }
    Result<void, std::error_code> copy_file(const fs::path& a, const fs::path& b) override {
        if (!fail_copy.empty() && a.string().find(fail_copy) != std::string::npos) {
            // Midway: part of the file has been written.
            std::ofstream(b) << "partial";
            return fault(std::errc::no_space_on_device);
        }
        return real_->copy_file(a, b);
    }
    Result<void, std::error_code> copy_symlink(const fs::path& a, const fs::path& b) override {
        return real_->copy_symlink(a, b);
    }
    Result<void, std::error_code> copy_folder_attributes(const fs::path& a,
                                                         const fs::path& b) override {
        return real_->copy_folder_attributes(a, b);
    }
    Result<void, std::error_code> remove_empty_directory(const fs::path& p) override {
        return real_->remove_empty_directory(p);
    }

  private:
    static tl::unexpected<std::error_code> fault(std::errc code) {
        return tl::make_unexpected(std::make_error_code(code));
    }
    std::shared_ptr<FileOps> real_ = make_system_file_ops();
};

}  // namespace quorvy::drive_move_test
