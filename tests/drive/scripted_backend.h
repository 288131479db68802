#pragma once
// A Cloud Files backend whose connects fail as scripted and which records every answer the
// provider gives (transfers and acknowledgements), for tests of the sync-root sequence and of
// the callbacks without a mount.
#include <mutex>
#include <vector>

#include "platform/cloud_files/cloud_files.h"

namespace quorvy::drive_test {

namespace cf = cloud_files;

struct RecordedTransfer {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::size_t data_size = 0;
    cf::CompletionStatus status = cf::CompletionStatus::Success;
};

class ScriptedBackend final : public cf::CloudFiles {
  public:
    bool available = true;
    int connect_failures = 0;  // the next this many connects fail
    int connects = 0, registers = 0, unregisters = 0, disconnects = 0;
    std::vector<RecordedTransfer> transfers;
    std::vector<cf::CompletionStatus> acks;
    std::string content;  // what the transfers wrote, in order of offset

    std::string backend_name() const override { return "scripted"; }
    bool is_available() const override { return available; }
    cf::CfResult<void> register_sync_root(const cf::SyncRootRegistration&,
                                          cf::RegisterMode) override {
        ++registers;
        return {};
    }
    cf::CfResult<void> unregister_sync_root(const std::filesystem::path&) override {
        ++unregisters;
        return {};
    }
    cf::CfResult<cf::ConnectionKey> connect_sync_root(const std::filesystem::path&,
                                                      cf::SyncRootCallbacks) override {
        ++connects;
        if (connect_failures > 0) {
            --connect_failures;
            return make_unexpected(fail("connect refused"));
        }
        return 42;
    }
    cf::CfResult<void> disconnect_sync_root(cf::ConnectionKey) override {
        ++disconnects;
        return {};
    }
    cf::CfResult<std::vector<cf::PlaceholderResult>> create_placeholders(
        const std::filesystem::path&, std::span<const cf::PlaceholderSpec>) override {
        return make_unexpected(fail("not scripted"));
    }
    cf::CfResult<void> convert_to_placeholder(const std::filesystem::path&, std::string_view,
                                              bool) override {
        return make_unexpected(fail("not scripted"));
    }
    cf::CfResult<void> dehydrate_placeholder(const std::filesystem::path&) override {
        return make_unexpected(fail("not scripted"));
    }
    cf::CfResult<void> set_pin_state(const std::filesystem::path&, bool) override {
        return make_unexpected(fail("not scripted"));
    }
    cf::CfResult<void> execute_transfer_data(cf::ConnectionKey, cf::TransferKey,
                                             std::span<const std::byte> data, std::int64_t offset,
                                             std::int64_t length,
                                             cf::CompletionStatus status) override {
        std::lock_guard lock(mutex_);
        transfers.push_back({offset, length, data.size(), status});
        content.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }
    cf::CfResult<void> execute_ack_delete(cf::ConnectionKey, cf::TransferKey,
                                          cf::CompletionStatus status) override {
        acks.push_back(status);
        return {};
    }
    cf::CfResult<void> execute_ack_rename(cf::ConnectionKey, cf::TransferKey,
                                          cf::CompletionStatus status) override {
        acks.push_back(status);
        return {};
    }
    cf::CfResult<void> report_progress(cf::ConnectionKey, cf::TransferKey, std::int64_t,
                                       std::int64_t) override {
        return {};
    }
    cf::CfResult<cf::PlaceholderState> query_placeholder_state(
        const std::filesystem::path&) override {
        return cf::PlaceholderState{};
    }

  private:
    static cf::CloudFilesError fail(std::string text) {
        return cf::CloudFilesError(cf::CloudFilesError::Kind::Io, std::move(text));
    }
    std::mutex mutex_;
};

}  // namespace quorvy::drive_test
