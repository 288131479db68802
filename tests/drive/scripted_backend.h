#pragma once
// A Cloud Files backend whose connects fail as scripted and which records every answer the
// provider gives (transfers and acknowledgements), for tests of the sync-root sequence and of
// the callbacks without a mount.
#include <functional>
#include <mutex>
#include <string>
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
    // Runs inside every connect (with its number, from 1) before it answers: a test can hold a
    // start at that step.
    std::function<void(int)> on_connect;

    // Every register, unregister, connect (refused ones as "connect refused") and disconnect, in
    // the order they were made; safe while calls run on several threads.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Connects that succeeded and were not disconnected (nor unregistered) since.
    int live_connections() const {
        std::lock_guard lock(mutex_);
        return live_;
    }

    std::string backend_name() const override { return "scripted"; }
    bool is_available() const override { return available; }
    cf::CfResult<void> register_sync_root(const cf::SyncRootRegistration&,
                                          cf::RegisterMode) override {
        ++registers;
        record("register");
        return {};
    }
    cf::CfResult<void> unregister_sync_root(const std::filesystem::path&) override {
        ++unregisters;
        record("unregister");
        std::lock_guard lock(mutex_);
        live_ = 0;  // unregistering a root disconnects it
        return {};
    }
    cf::CfResult<cf::ConnectionKey> connect_sync_root(const std::filesystem::path&,
                                                      cf::SyncRootCallbacks) override {
        const int number = ++connects;
        if (on_connect) on_connect(number);
        if (connect_failures > 0) {
            --connect_failures;
            record("connect refused");
            return make_unexpected(fail("connect refused"));
        }
        record("connect");
        std::lock_guard lock(mutex_);
        ++live_;
        return 42;
    }
    cf::CfResult<void> disconnect_sync_root(cf::ConnectionKey) override {
        ++disconnects;
        record("disconnect");
        std::lock_guard lock(mutex_);
        if (live_ > 0) --live_;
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
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int live_ = 0;
};

}  // namespace quorvy::drive_test
