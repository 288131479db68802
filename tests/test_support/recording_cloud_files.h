/*
 * Stands in for the platform's sync-root API so that code written against the CloudFiles interface
 * can run on plain files. Calls that change the root or a placeholder append a line of text to a
 * shared list before anything can fail, so refused attempts are seen too. Creating and converting
 * fill a map of states by path, which pinning, dehydrating and querying then consult. One mutex
 * guards the list and the map.
 */
#pragma once
// A Cloud Files backend for tests: placeholders are empty files on disk whose state is kept in
// memory, every call is recorded, and connect can be made to fail.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cloud_files/cloud_files.h"

namespace quorvy::testing {

namespace cf = cloud_files;

// The mutex is not recursive and record() takes it, so a method must call record() before it
// locks. States are keyed by the path's text as given, with no normalising: "/d/a" and "/d/./a"
// are two entries.
class RecordingCloudFiles final : public cf::CloudFiles {
  public:
    std::string backend_name() const override { return "fake"; }
    bool is_available() const override { return available; }

    cf::CfResult<void> register_sync_root(const cf::SyncRootRegistration& r,
                                          cf::RegisterMode) override {
        record("register " + r.root.string());
        return {};
    }
    cf::CfResult<void> unregister_sync_root(const std::filesystem::path& root) override {
        record("unregister " + root.string());
        return {};
    }
    // The callbacks are dropped, so nothing here ever calls back into the code under test. A
    // refused connect is still recorded.
    cf::CfResult<cf::ConnectionKey> connect_sync_root(const std::filesystem::path& root,
                                                      cf::SyncRootCallbacks) override {
        record("connect " + root.string());
        if (fail_connect) return tl::make_unexpected(error(cf::CloudFilesError::Kind::Io));
        return 7;
    }
    cf::CfResult<void> disconnect_sync_root(cf::ConnectionKey) override {
        record("disconnect");
        return {};
    }
    // Answers one outcome per spec, in the order of the specs.
    cf::CfResult<std::vector<cf::PlaceholderResult>> create_placeholders(
        const std::filesystem::path& parent, std::span<const cf::PlaceholderSpec> specs) override {
        std::vector<cf::PlaceholderResult> out;
        for (const auto& spec : specs) {
            const auto path = parent / spec.name;
            record("create " + path.string());
            // O_EXCL makes the check and the creation one step, and an entry already there keeps
            // its contents and its remembered state. Any other failure to open also answers
            // AlreadyExisted.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) {
                out.push_back(cf::PlaceholderOutcome::AlreadyExisted);
                continue;
            }
            ::close(fd);
            // Locked anew for each spec and released at the end of the pass, because record() in
            // the next pass needs the mutex.
            std::lock_guard lock(mutex);
            states[path.string()] = {true,  false,     spec.mark_in_sync,
                                     false, spec.size, spec.identity};
            out.push_back(cf::PlaceholderOutcome::Created);
        }
        return out;
    }
    // Leaves the file on disk as it is and replaces whatever state the path had.
    cf::CfResult<void> convert_to_placeholder(const std::filesystem::path& path,
                                              std::string_view identity, bool in_sync) override {
        record("convert " + path.string() + " " + std::string(identity));
        std::error_code ec;
        const bool folder = std::filesystem::is_directory(path, ec);
        // The error-code overloads keep a missing path from throwing.
        const auto size = folder ? 0 : std::filesystem::file_size(path, ec);
        std::lock_guard lock(mutex);
        states[path.string()] = {true,  folder, in_sync, !folder, static_cast<std::int64_t>(size),
                                 std::string(identity)};
        return {};
    }
    // Success changes neither the file nor its state, and a path without a state succeeds as well.
    // A pinned path answers Busy until it is unpinned.
    cf::CfResult<void> dehydrate_placeholder(const std::filesystem::path& path) override {
        record("dehydrate " + path.string());
        std::lock_guard lock(mutex);
        const auto it = states.find(path.string());
        if (fail_dehydrate.contains(path.string()) || (it != states.end() && it->second.pinned)) {
            return tl::make_unexpected(error(cf::CloudFilesError::Kind::Busy));
        }
        return {};
    }
    // Only a file with a remembered state can be pinned. Pinning a folder "/d" records "pin /d 1"
    // and then answers NotPlaceholder.
    cf::CfResult<void> set_pin_state(const std::filesystem::path& path, bool pinned) override {
        record("pin " + path.string() + (pinned ? " 1" : " 0"));
        std::lock_guard lock(mutex);
        const auto it = states.find(path.string());
        if (it == states.end() || it->second.is_directory) {
            return tl::make_unexpected(error(cf::CloudFilesError::Kind::NotPlaceholder));
        }
        it->second.pinned = pinned;
        return {};
    }
    // The transfer, the two acknowledgements and the progress report succeed without leaving a
    // line in the call list.
    cf::CfResult<void> execute_transfer_data(cf::ConnectionKey, cf::TransferKey,
                                             std::span<const std::byte>, std::int64_t, std::int64_t,
                                             cf::CompletionStatus) override {
        return {};
    }
    cf::CfResult<void> execute_ack_delete(cf::ConnectionKey, cf::TransferKey,
                                          cf::CompletionStatus) override {
        return {};
    }
    cf::CfResult<void> execute_ack_rename(cf::ConnectionKey, cf::TransferKey,
                                          cf::CompletionStatus) override {
        return {};
    }
    cf::CfResult<void> report_progress(cf::ConnectionKey, cf::TransferKey, std::int64_t,
                                       std::int64_t) override {
        return {};
    }
    // The remembered state wins without a look at the disk, so a file deleted behind the backend's
    // back still answers its old state. Otherwise an existing entry, a dangling link too, gets a
    // default state.
    cf::CfResult<cf::PlaceholderState> query_placeholder_state(
        const std::filesystem::path& path) override {
        std::lock_guard lock(mutex);
        if (auto it = states.find(path.string()); it != states.end()) return it->second;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            return tl::make_unexpected(error(cf::CloudFilesError::Kind::NotFound));
        return cf::PlaceholderState{};
    }

    // Matches at position 0 only, so "connect" does not pick up "disconnect". The result is a
    // copy, usable while other threads go on recording.
    std::vector<std::string> calls_starting(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    // This flag and the next are read without the mutex, so set them before another thread uses
    // the backend.
    bool available = true;
    bool fail_connect = false;
    std::set<std::string> fail_dehydrate;  // paths whose dehydration answers Busy
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, cf::PlaceholderState> states;

  private:
    static cf::CloudFilesError error(cf::CloudFilesError::Kind kind) { return {kind, "injected"}; }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

}  // namespace quorvy::testing
