/*
 * Stands in for a working backend behind the CloudFiles interface. Operations that would register,
 * connect, change or feed a placeholder do no work and return the same Unavailable error, built in
 * one helper. Only the state query touches the disk, and it reports whether a path exists and is a
 * directory. The class keeps no data, so calls need no order and instances are interchangeable.
 */
#include "platform/cloud_files/unavailable_backend.h"

#include <cerrno>
#include <system_error>

namespace quorvy::cloud_files {
namespace {

CloudFilesError unavailable() {
    return {CloudFilesError::Kind::Unavailable,
            "On-demand files are not available on this machine"};
}

class UnavailableCloudFiles final : public CloudFiles {
  public:
    std::string backend_name() const override { return "unavailable"; }
    bool is_available() const override { return false; }

    CfResult<void> register_sync_root(const SyncRootRegistration&, RegisterMode) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> unregister_sync_root(const std::filesystem::path&) override {
        return make_unexpected(unavailable());
    }
    // The callbacks are dropped unused, and no ConnectionKey is ever issued here, so the later
    // operations that take a key refuse without looking at it.
    CfResult<ConnectionKey> connect_sync_root(const std::filesystem::path&,
                                              SyncRootCallbacks) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> disconnect_sync_root(ConnectionKey) override {
        return make_unexpected(unavailable());
    }
    CfResult<std::vector<PlaceholderResult>> create_placeholders(
        const std::filesystem::path&, std::span<const PlaceholderSpec>) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> convert_to_placeholder(const std::filesystem::path&, std::string_view,
                                          bool) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> dehydrate_placeholder(const std::filesystem::path&) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> set_pin_state(const std::filesystem::path&, bool) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> execute_transfer_data(ConnectionKey, TransferKey, std::span<const std::byte>,
                                         std::int64_t, std::int64_t, CompletionStatus) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> execute_ack_delete(ConnectionKey, TransferKey, CompletionStatus) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> execute_ack_rename(ConnectionKey, TransferKey, CompletionStatus) override {
        return make_unexpected(unavailable());
    }
    CfResult<void> report_progress(ConnectionKey, TransferKey, std::int64_t,
                                   std::int64_t) override {
        return make_unexpected(unavailable());
    }

    // Nothing is a placeholder without the backend; only existence is reported.
    CfResult<PlaceholderState> query_placeholder_state(const std::filesystem::path& path) override {
        std::error_code ec;
        // The link itself is examined, not its target: a dangling link counts as existing, and a
        // link to a directory is reported with is_directory false.
        const auto status = std::filesystem::symlink_status(path, ec);
        // A missing path can show up as an error code or as a not_found status without one. The
        // second case takes ENOENT, so the error never carries code 0. Other lookup failures, such
        // as EACCES on a parent folder, also come back as NotFound, with their own code and
        // message.
        if (ec || !std::filesystem::exists(status)) {
            const int code = ec ? ec.value() : ENOENT;
            return make_unexpected(
                CloudFilesError{CloudFilesError::Kind::NotFound,
                                std::error_code(code, std::generic_category()).message(), code});
        }
        // Fields other than is_directory keep their defaults.
        PlaceholderState state;
        state.is_directory = std::filesystem::is_directory(status);
        return state;
    }
};

}  // namespace

std::shared_ptr<CloudFiles> make_unavailable_cloud_files() {
    return std::make_shared<UnavailableCloudFiles>();
}

}  // namespace quorvy::cloud_files
