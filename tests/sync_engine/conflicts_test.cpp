// The conflict pass and resolve_conflict over a real database and drive, with a fake drive
// writer in place of the drive tree.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sync/remote/conflicts.h"
#include "sync_engine/engine_fixture.h"
#include "utils/drive_path.h"
#include "utils/event_sink.h"

namespace quorvy::sync_test {
namespace {

// Runs the conflict pass and resolve_conflict and checks what they leave in the sync_state row,
// the change queue, the conflict book and the files on disk. ConflictTest owns one ConflictBook,
// one FakeDrive and one RecordingSink, and the handlers it builds share them, so a conflict listed
// by one call can be resolved by a later one. A test first stores the conflict_resolution setting,
// then an edited row with its file, and only then hands the matching RemoteFile to
// detect_conflicts, which reads all of these.
class FakeDrive final : public ConflictDriveOps {
  public:
    std::string sanitize_path_component(std::string_view name) const override {
        std::string out(name);
        // Each separator or colon turns into one underscore, so "a/b.txt" becomes "a_b.txt";
        // CopyNamesAndDebugText counts on this.
        for (char& c : out) {
            if (c == '/' || c == '\\' || c == ':') c = '_';
        }
        return out;
    }
    Result<void, std::string> replace_with_remote_version(const std::filesystem::path& root,
                                                          const std::string& local_path,
                                                          const RemoteFile& file) override {
        // Recorded before the failure check, so `replaced` holds attempts, failed ones included.
        // An empty list therefore proves that the replacement step was never reached.
        replaced.push_back(local_path);
        if (fail) return make_unexpected(std::string("disk on fire"));
        // Opening truncates, so the local text is gone after this line. The folder must exist
        // already, because a stream creates no directories.
        std::ofstream(to_native_path(root, local_path), std::ios::binary) << "stub of " << file.id;
        return {};
    }
    // Drive-relative paths with backslashes, in call order. It grows over the whole test, so tests
    // with several cases clear it before each one.
    std::vector<std::string> replaced;
    bool fail = false;
};

class RecordingSink final : public EventSink {
  public:
    // The name is copied into a string because a string_view may not outlive the call; the payload
    // belongs to this function and is moved.
    void emit(std::string_view event, nlohmann::json payload) override {
        events.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

class ConflictTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The expected copy names carry the UTC hour, 14:03:05 as 140305, so the process is pinned
        // to UTC whatever the machine's zone. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // A locally edited file known since 10:00, changed on the server at 11:00.
    void edited_file(const std::string& id, const std::string& name) {
        SyncState row;
        row.id = id;
        row.type = "file";
        row.name = name;
        row.local_path = "General\\" + name;
        // The length of "mine", the text written below, and the local_size that the conflict event
        // is expected to carry.
        row.size = 4;
        row.is_downloaded = true;
        row.sync_status = "modified";
        row.last_synced_at = "2026-01-01T10:00:00.000Z";
        row.local_updated_at = "2026-01-01T10:30:00.000Z";
        ASSERT_TRUE(db->upsert_sync_state(row));
        write_file("General/" + name, "mine");
    }

    // The server's side differs from edited_file on purpose: size 9 against 4, and 11:00 against
    // the last sync at 10:00. A row that took over the server's values can thus be told from one
    // that kept its own.
    RemoteFile remote(const std::string& id, const std::string& name) {
        RemoteFile f;
        f.id = id;
        f.name = name;
        f.updated_at = "2026-01-01T11:00:00.000Z";
        f.size = 9;
        return f;
    }

    ConflictHandler handler() {
        // Each call builds a new handler, while the pending conflicts live in `book` and survive
        // it. The lambda captures the fixture, so a handler must not outlive the test.
        return ConflictHandler(*db, book, drive_ops, clock, [this] { return &sink; });
    }

    ConflictBook book;
    FakeDrive drive_ops;
    RecordingSink sink;
};

// A conflict needs all of these at once: status "modified", a last sync time, a local edit time, a
// server time after the last sync, and a file not deleted on the server. The first case meets
// them, with 11:00 after 10:00; the others each break one.
TEST_F(ConflictTest, DetectionRules) {
    struct Case {
        const char* status;
        std::optional<std::string> last_synced;
        std::optional<std::string> local_updated;
        std::string remote_updated;
        bool deleted;
        bool conflict;
    };
    const Case cases[] = {
        {"modified", "2026-01-01T10:00:00.000Z", "2026-01-01T10:30:00.000Z",
         "2026-01-01T11:00:00.000Z", false, true},
        {"synced", "2026-01-01T10:00:00.000Z", "2026-01-01T10:30:00.000Z",
         "2026-01-01T11:00:00.000Z", false, false},
        {"modified", std::nullopt, "2026-01-01T10:30:00.000Z", "2026-01-01T11:00:00.000Z", false,
         false},
        {"modified", "2026-01-01T10:00:00.000Z", std::nullopt, "2026-01-01T11:00:00.000Z", false,
         false},
        {"modified", "2026-01-01T10:00:00.000Z", "2026-01-01T10:30:00.000Z",
         "2026-01-01T09:00:00.000Z", false, false},
        {"modified", "2026-01-01T10:00:00.000Z", "2026-01-01T10:30:00.000Z",
         "2026-01-01T11:00:00.000Z", true, false},
        // Texts, not times: ".000Z" sorts before "Z".
        {"modified", "2026-01-01T10:00:00Z", "2026-01-01T10:30:00.000Z", "2026-01-01T10:00:00.000Z",
         false, false},
    };
    ASSERT_TRUE(db->set_setting("conflict_resolution", "ask"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The increment comes after use, so the trace number and the id agree: case 0 stores "f0".
        // Separate ids keep the rows of earlier cases out of the way.
        const std::string id = "f" + std::to_string(n++);
        SyncState row;
        row.id = id;
        row.type = "file";
        row.name = id;
        row.sync_status = c.status;
        row.last_synced_at = c.last_synced;
        row.local_updated_at = c.local_updated;
        ASSERT_TRUE(db->upsert_sync_state(row));
        RemoteFile f = remote(id, id);
        f.updated_at = c.remote_updated;
        f.is_deleted = c.deleted;
        // The book outlives the handlers; without this the conflict of the first case would be
        // counted in all later ones.
        book.clear();
        auto settled = handler().detect_conflicts({f}, drive);
        ASSERT_TRUE(settled);
        EXPECT_EQ(book.list().size(), c.conflict ? 1u : 0u);
    }
}

TEST_F(ConflictTest, AskListsTheConflictsHoldsTheRowsAndSendsOneEventEach) {
    ASSERT_TRUE(db->set_setting("conflict_resolution", "ask"));
    edited_file("a", "a.txt");
    edited_file("b", "b.txt");
    auto settled = handler().detect_conflicts({remote("a", "a.txt"), remote("b", "b.txt")}, drive);
    ASSERT_TRUE(settled);
    // The count covers conflicts that the pass settled itself. Under "ask" they are only listed,
    // so two conflicts give 0.
    EXPECT_EQ(*settled, 0u);
    ASSERT_EQ(book.list().size(), 2u);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].first, "sync_conflict");
    // The sink takes a key-sorted JSON value, so the event is compared by content; the
    // ordered form is pending_conflict_json's.
    const std::string expected =
        R"({"file_id":"a","file_name":"a.txt","local_path":"General\\a.txt","local_modified_at":"2026-01-01T10:30:00.000Z","local_size":4,"remote_modified_at":"2026-01-01T11:00:00.000Z","remote_size":9,"remote_modified_by":null})";
    // The two backslashes in the raw string are a JSON escape for one, so parsing gives the same
    // path that the row stores.
    EXPECT_EQ(sink.events[0].second, nlohmann::json::parse(expected));
    // Comparing the dumped text also checks the order of the keys, which the comparison of parsed
    // values above cannot see.
    EXPECT_EQ(pending_conflict_json(book.list()[0]).dump(), expected);
    EXPECT_EQ(sink.events[1].second["file_id"], "b");
    EXPECT_EQ((**db->get_sync_state("a")).sync_status, "conflict");
}

// Any setting but the exact "ask" settles the conflict within the pass. "keep_local" returns the
// row to "modified" and leaves the queued update to be sent; "keep_remote" replaces the file;
// "keep_both" does so after making a copy. Values it doesn't know act as "keep_both", and so does
// "skip", which is a choice only in resolve_conflict.
TEST_F(ConflictTest, SettingModes) {
    struct Case {
        const char* setting;
        const char* status_after;
        bool replaced;
        bool copy;
    };
    const Case cases[] = {
        {"keep_local", "modified", false, false},
        {"keep_remote", "synced", true, false},
        {"keep_both", "synced", true, true},
        {"Ask", "synced", true, true},  // only exactly "ask" asks
        {"skip", "synced", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const std::string id = "m" + std::to_string(n++);
        ASSERT_TRUE(db->set_setting("conflict_resolution", c.setting));
        edited_file(id, id + ".txt");
        ASSERT_TRUE(
            db->enqueue_change("update", "file", id, "General\\" + id + ".txt", std::nullopt));
        drive_ops.replaced.clear();
        auto settled = handler().detect_conflicts({remote(id, id + ".txt")}, drive);
        ASSERT_TRUE(settled);
        EXPECT_EQ(*settled, 1u);
        const auto row = **db->get_sync_state(id);
        EXPECT_EQ(row.sync_status, c.status_after);
        EXPECT_EQ(!drive_ops.replaced.empty(), c.replaced);
        bool has_copy = false;
        for (const auto& e : std::filesystem::directory_iterator(drive / "General")) {
            // A position of 0 means the name starts with the text. The case's id is part of it, as
            // in "m2 (conflict ", so copies made by earlier cases don't match.
            has_copy |= e.path().filename().string().find(id + " (conflict ") == 0;
        }
        EXPECT_EQ(has_copy, c.copy);
        auto pending = db->list_pending_changes();
        // The "keep_local" case leaves its update in the queue for the rest of the test, so the
        // entry is looked up by id and not by the length of the queue.
        const bool update_left =
            std::any_of(pending->begin(), pending->end(),
                        [&](const ChangeQueueEntry& e) { return e.entity_id == id; });
        if (c.replaced) {
            // The server's version is in place and the local edit is no longer sent.
            EXPECT_FALSE(update_left);
            // The row now describes the server's version, which isn't on disk yet. With this flag
            // false, select_download_candidates picks the row up.
            EXPECT_FALSE(row.is_downloaded);
            EXPECT_EQ(row.size, 9);
            EXPECT_EQ(row.remote_updated_at, "2026-01-01T11:00:00.000Z");
        } else {
            EXPECT_TRUE(update_left);
        }
    }
    // The book is not cleared between the cases, so an entry left by any of the five would show
    // here.
    EXPECT_TRUE(book.list().empty());
}

TEST_F(ConflictTest, FailedReplacementKeepsTheConflictAndTheQueuedEdit) {
    ASSERT_TRUE(db->set_setting("conflict_resolution", "keep_remote"));
    edited_file("a", "a.txt");
    ASSERT_TRUE(db->enqueue_change("update", "file", "a", "General\\a.txt", std::nullopt));
    drive_ops.fail = true;
    // The pass itself succeeds although the replacement failed. The failure shows in the row,
    // which stays "conflict", so that the queue processor holds the edit back.
    ASSERT_TRUE(handler().detect_conflicts({remote("a", "a.txt")}, drive));
    EXPECT_EQ((**db->get_sync_state("a")).sync_status, "conflict");
    EXPECT_EQ(db->list_pending_changes()->size(), 1u);
}

// "Keep both" whose copy cannot be written (a folder or a file already has its name) must not
// lose the local edit: the file stays, the row stays "conflict" and the conflict stays pending.
TEST_F(ConflictTest, KeepBothWithoutACopyKeepsTheLocalEditAndTheConflict) {
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> blockers[] = {
        {"a folder", [](const auto& path) { std::filesystem::create_directory(path); }},
        {"a file", [](const auto& path) { std::ofstream(path) << "someone else's"; }},
    };
    int n = 0;
    for (const auto& [what, block] : blockers) {
        // The same blocked copy is reached in two ways: within the pass, when the setting is
        // "keep_both", and through resolve_conflict after "ask". With two blockers this makes four
        // cases, k0 to k3.
        for (const bool asked : {false, true}) {
            SCOPED_TRACE(std::string(what) + (asked ? ", resolved by the user" : ", by setting"));
            const std::string id = "k" + std::to_string(n++);
            const std::string name = id + ".txt";
            ASSERT_TRUE(db->set_setting("conflict_resolution", asked ? "ask" : "keep_both"));
            edited_file(id, name);
            ASSERT_TRUE(db->enqueue_change("update", "file", id, "General\\" + name, std::nullopt));
            // The copy's name contains the clock's time to the second. The blocker hits the name
            // the handler will choose only while the fixture's clock stands still between here and
            // the call.
            const auto copy = drive / "General" / conflict_copy_name(name, clock.now(), drive_ops);
            block(copy);
            drive_ops.replaced.clear();
            book.clear();

            auto h = handler();
            auto settled = h.detect_conflicts({remote(id, name)}, drive);
            ASSERT_TRUE(settled);
            // Zero for two reasons: under "ask" the conflict is only listed, and under "keep_both"
            // the copy failed, so nothing was settled.
            EXPECT_EQ(*settled, 0u);
            if (asked) {
                auto resolved = h.resolve_conflict(id, "keep_both", drive);
                ASSERT_FALSE(resolved);
                // rfind with position 0 can match only at the start, so this tests for a prefix.
                EXPECT_EQ(resolved.error().rfind("Failed to create conflict copy ", 0), 0u)
                    << resolved.error();
                ASSERT_EQ(book.list().size(), 1u);
                EXPECT_EQ(book.list()[0].file_id, id);
            }
            EXPECT_EQ(test::read_file(drive / "General" / name), "mine");
            EXPECT_TRUE(drive_ops.replaced.empty());
            EXPECT_EQ((**db->get_sync_state(id)).sync_status, "conflict");
            auto pending = db->list_pending_changes();
            EXPECT_TRUE(std::any_of(pending->begin(), pending->end(),
                                    [&](const ChangeQueueEntry& e) { return e.entity_id == id; }));
            // Only the file blocker has text to compare; its unchanged content shows that the copy
            // did not overwrite it.
            if (std::filesystem::is_regular_file(copy)) {
                EXPECT_EQ(test::read_file(copy), "someone else's");
            }
        }
    }
}

TEST_F(ConflictTest, ResolveConflict) {
    ASSERT_TRUE(db->set_setting("conflict_resolution", "ask"));
    edited_file("a", "a.txt");
    auto h = handler();
    ASSERT_TRUE(h.detect_conflicts({remote("a", "a.txt")}, drive));
    // The row is already "conflict" after the first pass, yet the second lists the file again. The
    // book doesn't merge duplicates, so it holds two entries for "a".
    ASSERT_TRUE(h.detect_conflicts({remote("a", "a.txt")}, drive));
    ASSERT_EQ(book.list().size(), 2u);

    // "ask" is valid as a setting but not as a resolution. This refusal and the next one leave
    // both entries in the book.
    EXPECT_EQ(h.resolve_conflict("a", "ask", drive).error(), "Invalid resolution: ask");
    EXPECT_EQ(h.resolve_conflict("zzz", "keep_local", drive).error(),
              "Conflict: No pending conflict for file zzz");
    ASSERT_TRUE(h.resolve_conflict("a", "keep_remote", drive));
    EXPECT_EQ(book.list().size(), 1u);  // only the first entry goes
    EXPECT_EQ((**db->get_sync_state("a")).sync_status, "synced");
    EXPECT_EQ(drive_ops.replaced, std::vector<std::string>{"General\\a.txt"});

    // The second entry can still be resolved although the row is "synced" by now. "skip" drops the
    // entry and sets the row to "conflict", which keeps its queued changes held back.
    ASSERT_TRUE(h.resolve_conflict("a", "skip", drive));
    EXPECT_EQ((**db->get_sync_state("a")).sync_status, "conflict");
    EXPECT_TRUE(book.list().empty());
}

TEST_F(ConflictTest, CopyNamesAndDebugText) {
    const SystemTime at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 2} +
                          std::chrono::hours(14) + std::chrono::minutes(3) +
                          std::chrono::seconds(5);
    // The suffix goes before the last dot, so "Report.final" stays whole. Without a dot it goes at
    // the end, and for ".env", whose only dot comes first, the part before it is empty and the
    // name starts with a space.
    EXPECT_EQ(conflict_copy_name("Report.final.pdf", at, drive_ops),
              "Report.final (conflict 20250302_140305).pdf");
    EXPECT_EQ(conflict_copy_name("README", at, drive_ops), "README (conflict 20250302_140305)");
    EXPECT_EQ(conflict_copy_name(".env", at, drive_ops), " (conflict 20250302_140305).env");
    EXPECT_EQ(conflict_copy_name("a/b.txt", at, drive_ops), "a_b (conflict 20250302_140305).txt");

    PendingConflict c{"id1",        "x.txt", "General\\x.txt", "",
                      std::nullopt, "",      std::nullopt,     std::nullopt};
    EXPECT_EQ(
        debug_text(resolution_for_conflict(c, ResolutionKind::KeepBoth, at, drive_ops)),
        R"(KeepBoth { file_id: "id1", local_path: "General\\x.txt", conflict_copy_name: "x (conflict 20250302_140305).txt" })");
    EXPECT_EQ(debug_text(resolution_for_conflict(c, ResolutionKind::Skip, at, drive_ops)),
              R"(Skip { file_id: "id1" })");
}

}  // namespace
}  // namespace quorvy::sync_test
