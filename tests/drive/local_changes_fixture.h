/*
 * Sets up a synced starting state on disk and in the database, then lets a test run local-change
 * code against it and inspect what comes out. SetUp writes the folders, file and row; parts()
 * wires a pipeline to the fixture's own database, clock, registry and sinks. Results are read back
 * through queued(), files_changed() and sync_requests. Because the parts point into the fixture,
 * whatever is built from them must be gone before the fixture is destroyed.
 */
#pragma once
// A drive with Contacts/Jane Doe (Jane's category row) and Jane's notes file as the dev service
// knows it (downloaded, synced), a real database, and the parts of a local-change pipeline over
// them with a registry of its own, a recording event sink and a counted sync request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "desktop_support/fake_desktop.h"
#include "platform/cloud_files/unavailable_backend.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "sync/drive/cloud_filter.h"
#include "sync/local/echo_registry.h"
#include "sync/local/local_changes.h"
#include "sync_engine/engine_fixture.h"
#include "test_support/eventually.h"

namespace quorvy::drive_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kNotesRel = "Contacts\\Jane Doe\\Notes.txt";
inline constexpr const char* kNotesText = "Call Jane about the extension before the deadline.\n";

// One change_queue row as the pipeline wrote it.
struct Queued {
    std::string operation;
    bool folder = false;
    std::optional<std::string> entity_id;
    std::optional<std::string> local_path;
    std::optional<std::string> payload;
    // Compares every field, so an absent optional differs from an empty string, though operator<<
    // prints an absent one as "-".
    bool operator==(const Queued&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Queued& q) {
    return os << "{" << q.operation << (q.folder ? " folder " : " file ")
              << q.entity_id.value_or("-") << " " << q.local_path.value_or("-") << " "
              << q.payload.value_or("-") << "}";
}

class LocalChangesTest : public sync_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // lines below would run on a half-built engine.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(db->set_setting("drive_folder_path", drive.string()));
        fs::create_directories(drive / "Contacts" / "Jane Doe");
        fs::create_directories(drive / "Companies");
        own_contact_folder("Jane Doe", "contact-jane");
        write_file("Contacts/Jane Doe/Notes.txt", kNotesText);
        // The size comes from the same text just written to disk (51 bytes), so row and file agree
        // at the start.
        store_row("file-jane-notes", "file", kNotesRel, std::string(kNotesText).size());
    }

    // A row at `rel`, owned by Jane; files are downloaded and synced.
    void store_row(const std::string& id, const std::string& type, const std::string& rel,
                   std::optional<std::int64_t> size = std::nullopt) {
        SyncState row;
        row.id = id;
        row.type = type;
        row.account_id = "acct-demo";
        row.contact_id = "contact-jane";
        // "Contacts\\Jane Doe\\Notes.txt" gives "Notes.txt"; with no backslash, npos + 1 wraps to
        // 0 and the whole of `rel` is the name.
        row.name = rel.substr(rel.rfind('\\') + 1);
        row.local_path = rel;
        row.size = size;
        row.is_downloaded = true;
        ASSERT_TRUE(db->upsert_sync_state(row));
    }

    LocalChangeParts parts() {
        LocalChangeParts p;
        p.db = db;
        p.drive.db = db;
        // An aliasing pointer with an empty owner: it points at the fixture's clock but never
        // deletes it, nor keeps it alive.
        const auto clock_ptr = std::shared_ptr<const Clock>(std::shared_ptr<void>(), &clock);
        p.drive.clock = clock_ptr;
        p.drive.suppression = std::shared_ptr<EchoSuppression>(std::shared_ptr<void>(), &registry);
        CloudFilterSettings root_settings;
        root_settings.clock = clock_ptr;
        p.drive.sync_root = std::make_shared<CloudFilter>(
            cloud_files::make_unavailable_cloud_files(), root_settings, registry);
        p.drive.attributes = make_xattr_file_attributes();
        p.drive.files = make_system_file_ops();
        // The same registry as the drive side's, so both halves share one record of echoes.
        p.suppression = &registry;
        p.request_sync = [this] { ++sync_requests; };
        p.events = [this]() -> EventSink* { return &events; };
        p.clock = clock_ptr;
        return p;
    }

    // The pending rows in the order they were queued.
    std::vector<Queued> queued() {
        std::vector<Queued> out;
        auto rows = db->list_pending_changes();
        EXPECT_TRUE(rows);
        // The failed EXPECT_TRUE has already marked the test, so an empty result here can't pass
        // for an empty queue.
        if (!rows) return out;
        for (const auto& r : *rows) {
            out.push_back({std::string(to_text(r.operation)), r.is_folder, r.entity_id,
                           r.local_path, r.payload_json});
        }
        return out;
    }

    // Takes forward slashes: on POSIX a backslash is an ordinary filename character, so kNotesRel
    // would not resolve here.
    std::string abs(const std::string& native_rel) const { return (drive / native_rel).string(); }

    int files_changed() const {
        int n = 0;
        for (const auto& [name, payload] : events.events()) n += name == "files_changed";
        return n;
    }

    EchoSuppressionRegistry registry;
    testing::FakeEventSink events;
    // Atomic, so request_sync may run on another thread while a test polls the count.
    std::atomic<int> sync_requests{0};
};

using test::eventually;

}  // namespace quorvy::drive_test
