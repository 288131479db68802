// The local-change pipeline's rules, one event at a time on a real drive folder and database,
// with a clock the test moves: rename pairing and its window, deletions below a
// folder, the file and folder rules, the case rule, protected folders, and the channel's close.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

#include "drive/local_changes_fixture.h"
#include "test_support/temp_dir.h"

namespace quorvy::drive_test {
namespace {

using Kind = LocalChangeKind;

class PipelineRules : public LocalChangesTest {
  protected:
    void SetUp() override {
        LocalChangesTest::SetUp();
        if (HasFatalFailure()) return;
        pipeline = std::make_unique<LocalChangePipeline>(parts());
    }

    // The event for the native drive-relative path `rel`.
    LocalChangeEvent event(const std::string& rel, Kind kind) const {
        std::string stored = rel;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        return {abs(rel), stored, kind};
    }

    void clear_queue() { exec_sql("DELETE FROM change_queue"); }

    std::unique_ptr<LocalChangePipeline> pipeline;
};

const std::string kNewRel = "Contacts\\Jane Doe\\Call notes.txt";
const std::string kRenamePayload =
    R"({"newLocalPath":"Contacts\\Jane Doe\\Call notes.txt","newName":"Call notes.txt",)"
    R"("oldLocalPath":"Contacts\\Jane Doe\\Notes.txt"})";

TEST_F(PipelineRules, ARenamePairsOnlyWithinTwoSecondsAndAnOldRemovalFlushesAfterThem) {
    fs::rename(drive / "Contacts/Jane Doe/Notes.txt", drive / "Contacts/Jane Doe/Call notes.txt");
    pipeline->handle_event(event("Contacts/Jane Doe/Notes.txt", Kind::Removed));
    EXPECT_EQ(status_of("file-jane-notes"), "modified");
    EXPECT_TRUE(queued().empty());
    clock.advance(1999ms);
    pipeline->handle_event(event("Contacts/Jane Doe/Call notes.txt", Kind::Created));

    EXPECT_EQ(queued(),
              (std::vector<Queued>{{"rename", false, "file-jane-notes",
                                    abs("Contacts/Jane Doe/Call notes.txt"), kRenamePayload}}));
    const auto row = **db->get_sync_state("file-jane-notes");
    EXPECT_EQ(row.local_path, kNewRel);
    EXPECT_EQ(row.sync_status, "modified");
    EXPECT_EQ(sync_requests, 1);
    EXPECT_EQ(files_changed(), 0);
    EXPECT_EQ(pipeline->held_removals(), 0u);
    // The rename's tail (a metadata change of the new name) is an echo now.
    pipeline->handle_event(event("Contacts/Jane Doe/Call notes.txt", Kind::Modified));
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(PipelineRules, ACreationTwoSecondsAfterTheRemovalIsAnUploadAndTheRemovalADeletion) {
    fs::rename(drive / "Contacts/Jane Doe/Notes.txt", drive / "Contacts/Jane Doe/Call notes.txt");
    pipeline->handle_event(event("Contacts/Jane Doe/Notes.txt", Kind::Removed));
    clock.advance(2000ms);
    pipeline->handle_event(event("Contacts/Jane Doe/Call notes.txt", Kind::Created));
    const Queued upload{"upload", false, std::nullopt, abs("Contacts/Jane Doe/Call notes.txt"),
                        R"({"companyId":null,"contactId":"contact-jane"})"};
    EXPECT_EQ(queued(), std::vector<Queued>{upload});
    EXPECT_EQ(files_changed(), 1);

    // Exactly 2 s old is not yet old enough to flush.
    pipeline->flush_removals();
    EXPECT_EQ(pipeline->held_removals(), 1u);
    clock.advance(1ms);
    pipeline->flush_removals();
    EXPECT_EQ(pipeline->held_removals(), 0u);
    const Queued deletion{"delete", false, "file-jane-notes", abs("Contacts/Jane Doe/Notes.txt"),
                          std::nullopt};
    EXPECT_EQ(queued(), (std::vector<Queued>{upload, deletion}));
    EXPECT_EQ(files_changed(), 2);
    EXPECT_EQ(sync_requests, 2);
}

TEST_F(PipelineRules, OnlyARemovalOfTheSameKindSizeAndFolderPairs) {
    fs::create_directories(drive / "Contacts/Jane Doe/Tax");
    store_row("folder-jane-tax", "folder", "Contacts\\Jane Doe\\Tax");
    store_row("file-2", "file", "Contacts\\Jane Doe\\Second.txt", 51);
    struct Case {
        const char* name;
        std::string removed, created;  // native relative paths
        std::string content;           // written at `created`
        bool pairs;
    };
    const Case cases[] = {
        {"moved to another folder", "Contacts/Jane Doe/Notes.txt",
         "Contacts/Jane Doe/Tax/Notes.txt", kNotesText, false},
        {"renamed while its size changed", "Contacts/Jane Doe/Notes.txt",
         "Contacts/Jane Doe/Renamed.txt", "longer text than before", false},
        {"a folder for a file's removal", "Contacts/Jane Doe/Notes.txt",
         "Contacts/Jane Doe/New folder", "", false},
        {"renamed in place", "Contacts/Jane Doe/Notes.txt", "Contacts/Jane Doe/Renamed.txt",
         kNotesText, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_queue();
        store_row("file-jane-notes", "file", kNotesRel, std::string(kNotesText).size());
        fs::remove(drive / c.removed);
        if (c.content.empty()) {
            fs::create_directories(drive / c.created);
        } else {
            std::ofstream(drive / c.created) << c.content;
        }
        pipeline->handle_event(event(c.removed, Kind::Removed));
        clock.advance(100ms);
        pipeline->handle_event(event(c.created, Kind::Created));
        clock.advance(3s);
        pipeline->flush_removals();
        std::vector<std::string> ops;
        for (const auto& q : queued()) ops.push_back(q.operation);
        if (c.pairs) {
            EXPECT_EQ(ops, std::vector<std::string>{"rename"});
        } else {
            // The new folder has Jane as its owner, so it is queued as a creation.
            const std::string created = c.content.empty() ? "create_folder" : "upload";
            EXPECT_EQ(ops, (std::vector<std::string>{created, "delete"}));
        }
        fs::remove_all(drive / c.created);
        std::ofstream(drive / c.removed) << kNotesText;
    }

    // Two files of one size removed, one created: the earlier removal is the rename.
    clear_queue();
    store_row("file-jane-notes", "file", kNotesRel, std::string(kNotesText).size());
    std::ofstream(drive / "Contacts/Jane Doe/Second.txt") << kNotesText;
    fs::remove(drive / "Contacts/Jane Doe/Notes.txt");
    fs::rename(drive / "Contacts/Jane Doe/Second.txt", drive / "Contacts/Jane Doe/Third.txt");
    pipeline->handle_event(event("Contacts/Jane Doe/Notes.txt", Kind::Removed));
    pipeline->handle_event(event("Contacts/Jane Doe/Second.txt", Kind::Removed));
    pipeline->handle_event(event("Contacts/Jane Doe/Third.txt", Kind::Created));
    clock.advance(3s);
    pipeline->flush_removals();
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].operation, "rename");
    EXPECT_EQ(rows[0].entity_id, "file-jane-notes");
    EXPECT_EQ(rows[1].operation, "delete");
    EXPECT_EQ(rows[1].entity_id, "file-2");
}

TEST_F(PipelineRules, AFolderRenamedInPlaceMovesEveryRowBelowIt) {
    fs::create_directories(drive / "Contacts/Jane Doe/Tax Returns/2023");
    store_row("folder-jane-tax", "folder", "Contacts\\Jane Doe\\Tax Returns");
    store_row("folder-jane-tax-2023", "folder", "Contacts\\Jane Doe\\Tax Returns\\2023");
    store_row("file-jane-w2", "file", "Contacts\\Jane Doe\\Tax Returns\\2023\\W2.pdf", 10);
    fs::rename(drive / "Contacts/Jane Doe/Tax Returns", drive / "Contacts/Jane Doe/Taxes");
    pipeline->handle_event(event("Contacts/Jane Doe/Tax Returns", Kind::Removed));
    pipeline->handle_event(event("Contacts/Jane Doe/Taxes", Kind::Created));

    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (Queued{"rename_folder", true, "folder-jane-tax", abs("Contacts/Jane Doe/Taxes"),
                      R"({"newLocalPath":"Contacts\\Jane Doe\\Taxes","newName":"Taxes",)"
                      R"("oldLocalPath":"Contacts\\Jane Doe\\Tax Returns"})"}));
    EXPECT_EQ((**db->get_sync_state("file-jane-w2")).local_path,
              "Contacts\\Jane Doe\\Taxes\\2023\\W2.pdf");
    EXPECT_EQ((**db->get_sync_state("folder-jane-tax-2023")).local_path,
              "Contacts\\Jane Doe\\Taxes\\2023");
}

TEST_F(PipelineRules, AFolderDeletionQueuesWhatLiesBelowDeepestFirstAndTheFolderLast) {
    store_row("folder-tax", "folder", "Contacts\\Jane Doe\\Tax");
    store_row("folder-2023", "folder", "Contacts\\Jane Doe\\Tax\\2023");
    store_row("file-w2", "file", "Contacts\\Jane Doe\\Tax\\2023\\W2.pdf", 10);
    store_row("file-a", "file", "Contacts\\Jane Doe\\Tax\\a.pdf", 10);
    // Another folder whose name differs only in case: not below the deleted one on Linux.
    store_row("file-other", "file", "Contacts\\Jane Doe\\tax\\other.pdf", 10);

    EXPECT_TRUE(pipeline->process_local_change(event("Contacts/Jane Doe/Tax", Kind::Removed)));
    EXPECT_EQ(queued(),
              (std::vector<Queued>{
                  {"delete", false, "file-w2", "Contacts\\Jane Doe\\Tax\\2023\\W2.pdf", {}},
                  {"delete", false, "file-a", "Contacts\\Jane Doe\\Tax\\a.pdf", {}},
                  {"delete_folder", true, "folder-2023", "Contacts\\Jane Doe\\Tax\\2023", {}},
                  {"delete_folder", true, "folder-tax", abs("Contacts/Jane Doe/Tax"), {}},
              }));
    for (const char* id : {"folder-tax", "folder-2023", "file-w2", "file-a"}) {
        EXPECT_EQ(status_of(id), "modified") << id;
    }
    EXPECT_EQ(status_of("file-other"), "synced");

    // A removed path that is back when its removal is flushed queues nothing.
    clear_queue();
    pipeline->handle_event(event("Contacts/Jane Doe/Notes.txt", Kind::Removed));
    clock.advance(3s);
    pipeline->flush_removals();
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(status_of("file-jane-notes"), "modified");
}

TEST_F(PipelineRules, FileAndFolderRules) {
    const auto notes = event("Contacts/Jane Doe/Notes.txt", Kind::Modified);
    const auto set_notes = [&](bool downloaded, const std::string& status,
                               std::optional<std::chrono::seconds> synced_ago) {
        SyncState row = **db->get_sync_state("file-jane-notes");
        row.is_downloaded = downloaded;
        row.sync_status = status;
        row.last_synced_at.reset();
        if (synced_ago) {
            const auto at = std::chrono::system_clock::to_time_t(clock.now() - *synced_ago);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
            row.last_synced_at = text;
        }
        ASSERT_TRUE(db->upsert_sync_state(row));
    };
    struct Case {
        const char* name;
        bool downloaded;
        std::string status;
        std::optional<std::chrono::seconds> synced_ago;
        bool queues;
    };
    const Case cases[] = {
        {"downloaded and synced", true, "synced", std::nullopt, true},
        {"the tail of the program's own write", true, "synced", 4s, false},
        {"five seconds after the write", true, "synced", 5s, true},
        {"synced in the future", true, "synced", -30s, false},
        {"an update already pending", true, "modified", std::nullopt, false},
        {"not downloaded, whatever its status", false, "modified", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_queue();
        set_notes(c.downloaded, c.status, c.synced_ago);
        EXPECT_EQ(pipeline->process_local_change(notes), c.queues);
        if (c.queues) {
            EXPECT_EQ(queued(), (std::vector<Queued>{{"update", false, "file-jane-notes",
                                                      notes.path, std::nullopt}}));
            EXPECT_EQ(status_of("file-jane-notes"), "modified");
        } else {
            EXPECT_TRUE(queued().empty());
        }
    }

    // A new file beside the tracked one whose name differs only in case is another file.
    clear_queue();
    write_file("Contacts/Jane Doe/notes.txt", "mine");
    EXPECT_TRUE(
        pipeline->process_local_change(event("Contacts/Jane Doe/notes.txt", Kind::Created)));
    // ... and is not queued twice while its upload is pending.
    EXPECT_FALSE(
        pipeline->process_local_change(event("Contacts/Jane Doe/notes.txt", Kind::Modified)));
    EXPECT_EQ(
        queued(),
        (std::vector<Queued>{{"upload", false, std::nullopt, abs("Contacts/Jane Doe/notes.txt"),
                              R"({"companyId":null,"contactId":"contact-jane"})"}}));

    // Places no contact or company owns: a file is uploaded without owner, a folder not at all.
    clear_queue();
    write_file("General/loose.txt", "x");
    EXPECT_TRUE(pipeline->process_local_change(event("General/loose.txt", Kind::Created)));
    fs::create_directories(drive / "General/Sub");
    EXPECT_FALSE(pipeline->process_local_change(event("General/Sub", Kind::Created)));
    fs::create_directories(drive / "Contacts/Jane Doe/Sub");
    EXPECT_TRUE(pipeline->process_local_change(event("Contacts/Jane Doe/Sub", Kind::Created)));
    // A folder itself is never updated.
    EXPECT_FALSE(pipeline->process_local_change(event("Contacts/Jane Doe/Sub", Kind::Modified)));
    EXPECT_EQ(queued(), (std::vector<Queued>{
                            {"upload", false, std::nullopt, abs("General/loose.txt"),
                             R"({"companyId":null,"contactId":null})"},
                            {"create_folder", true, std::nullopt, abs("Contacts/Jane Doe/Sub"),
                             R"({"companyId":null,"contactId":"contact-jane","name":"Sub"})"},
                        }));

    // A suppressed path changes nothing; a known path that is gone is handled as a removal.
    clear_queue();
    registry.suppress_path("General\\loose.txt");
    pipeline->handle_event(event("General/loose.txt", Kind::Modified));
    registry.release_path("General\\loose.txt");
    fs::remove(drive / "Contacts/Jane Doe/Notes.txt");
    pipeline->handle_event(event("Contacts/Jane Doe/Notes.txt", Kind::Modified));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(pipeline->held_removals(), 1u);
}

TEST_F(PipelineRules, ProtectedFoldersAreRepairedLocallyAndNothingIsQueued) {
    // A contact folder deleted outright: its held-back contents are dropped, the folder is put
    // back and the rows below it are synced again.
    fs::remove_all(drive / "Contacts/Jane Doe");
    pipeline->handle_event(event("Contacts/Jane Doe/Notes.txt", Kind::Removed));
    EXPECT_EQ(pipeline->held_removals(), 1u);
    pipeline->handle_event(event("Contacts/Jane Doe", Kind::Removed));
    EXPECT_EQ(pipeline->held_removals(), 0u);
    EXPECT_TRUE(fs::is_directory(drive / "Contacts/Jane Doe"));
    EXPECT_EQ(status_of("file-jane-notes"), "synced");

    // A deleted root container comes back.
    fs::remove_all(drive / "Companies");
    pipeline->handle_event(event("Companies", Kind::Removed));
    EXPECT_TRUE(fs::is_directory(drive / "Companies"));

    // A deletion the guard refused (its path in the guard's lower case) restores the subtree
    // under the folder's real name.
    int taken = 0;
    auto p = parts();
    p.take_vetoed_folder_deletes = [&] {
        return ++taken == 1 ? std::vector<std::string>{"contacts\\jane doe"}
                            : std::vector<std::string>{};
    };
    store_row("folder-jane-tax", "folder", "Contacts\\Jane Doe\\Tax");
    LocalChangePipeline guarded(std::move(p));
    guarded.drain_vetoed_folder_deletes();
    EXPECT_TRUE(fs::is_directory(drive / "Contacts/Jane Doe/Tax"));
    EXPECT_FALSE(fs::exists(drive / "contacts"));
    EXPECT_EQ(files_changed(), 1);

    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(sync_requests, 0);
}

TEST_F(PipelineRules, ARescanAfterLostEventsQueuesOnlyWhatNoRowKnows) {
    write_file("Contacts/Jane Doe/New/missed.txt", "lost in an overflow");
    write_file("Contacts/Jane Doe/.cache/hidden.txt", "never watched");
    write_file("Contacts/Jane Doe/Stub.pdf.quorvy", "{}");
    std::ofstream(drive / "Contacts/Jane Doe/Notes.txt", std::ios::app) << "known: left alone";
    auto p = parts();
    p.drive.drive_root = drive;
    LocalChangePipeline rescanning(std::move(p));
    rescanning.rescan_drive();
    rescanning.rescan_drive();  // a second walk finds them queued already
    EXPECT_EQ(queued(), (std::vector<Queued>{
                            {"create_folder", true, std::nullopt, abs("Contacts/Jane Doe/New"),
                             R"({"companyId":null,"contactId":"contact-jane","name":"New"})"},
                            {"upload", false, std::nullopt, abs("Contacts/Jane Doe/New/missed.txt"),
                             R"({"companyId":null,"contactId":"contact-jane"})"},
                        }));
}

// Links, named pipes, sockets and devices are never uploaded or made into server folders:
// each is named once (a failed activity row with the reason), through events and rescans alike.
TEST_F(PipelineRules, LinksPipesSocketsAndDevicesAreNamedOnceAndNeverQueued) {
    const TempDir elsewhere;
    test::write_file(elsewhere.path() / "secret.txt", "outside the drive");
    const fs::path jane = drive / "Contacts/Jane Doe";
    fs::create_symlink(elsewhere.path() / "secret.txt", jane / "link.txt");
    fs::create_directory_symlink(elsewhere.path(), jane / "linked folder");
    ASSERT_EQ(::mkfifo((jane / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (jane / "socket").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::set<std::string> expected = {
        "link.txt is a symbolic link: links are not synced",
        "linked folder is a symbolic link: links are not synced",
        "pipe is a named pipe: named pipes are not synced",
        "socket is a socket: sockets are not synced",
    };
    // Devices can be made only with the right to (CI runs as root).
    std::vector<std::string> names = {"link.txt", "linked folder", "pipe", "socket"};
    if (::mknod((jane / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
        expected.insert("device is a device: devices are not synced");
        names.push_back("device");
    }

    for (const auto& name : names) {
        pipeline->handle_event(event("Contacts/Jane Doe/" + name, Kind::Created));
        pipeline->handle_event(event("Contacts/Jane Doe/" + name, Kind::Modified));
    }
    auto p = parts();
    p.drive.drive_root = drive;
    LocalChangePipeline rescanning(std::move(p));
    rescanning.rescan_drive();
    ::close(sock);

    EXPECT_EQ(queued(), std::vector<Queued>{});
    std::multiset<std::string> named;
    for (std::int64_t id = 1; id <= 20; ++id) {
        const auto row = queue_row(id);
        if (row.status.empty()) continue;
        EXPECT_EQ(row.status, "failed");
        if (row.error) named.insert(*row.error);
    }
    // The second pipeline has its own memory of what it named: each entry twice, never more.
    std::multiset<std::string> twice;
    for (const auto& text : expected) twice.insert({text, text});
    EXPECT_EQ(named, twice);
    EXPECT_EQ(test::read_file(elsewhere.path() / "secret.txt"), "outside the drive");
}

// The program's own writes whose events were lost in an overflow: what counted as suppressed when
// the watcher noticed the loss is skipped by the walk, also after its grace and with what lies
// below a suppressed folder.
TEST_F(PipelineRules, ARescanSkipsWhatWasSuppressedWhenTheEventsWereLost) {
    auto at = std::make_shared<ManualClock>();
    EchoSuppressionRegistry own(at);
    for (const char* rel : {"Contacts/Jane Doe/Fetched", "Contacts\\Jane Doe\\own.txt"}) {
        own.suppress_path(rel);
        own.release_path(rel);
    }
    write_file("Contacts/Jane Doe/Fetched/letter.txt", "the program's");
    write_file("Contacts/Jane Doe/own.txt", "the program's");
    write_file("Contacts/Jane Doe/user.txt", "the user's");
    const SuppressionSnapshot lost_at = own.snapshot();
    at->advance(1h);
    ASSERT_FALSE(own.is_path_suppressed("Contacts\\Jane Doe\\own.txt"));

    auto p = parts();
    p.drive.drive_root = drive;
    LocalChangePipeline(std::move(p)).rescan_drive(lost_at);
    EXPECT_EQ(
        queued(),
        (std::vector<Queued>{{"upload", false, std::nullopt, abs("Contacts/Jane Doe/user.txt"),
                              R"({"companyId":null,"contactId":"contact-jane"})"}}));
}

// Events handled as one batch (one transaction) follow the rules of single events: what the
// batch looked up is kept current by its own writes. One sync request and one files_changed
// follow the batch.
TEST_F(PipelineRules, ABatchFollowsTheRulesOfSingleEventsAndSignalsOnce) {
    write_file("Contacts/Jane Doe/Report.txt", "figures");
    write_file("Contacts/Jane Doe/Sub/Plan.txt", "plan");
    pipeline->handle_events({
        event("Contacts/Jane Doe/Report.txt", Kind::Created),
        event("Contacts/Jane Doe/Report.txt", Kind::Modified),  // its upload is pending
        event("Contacts/Jane Doe/Notes.txt", Kind::Modified),
        event("Contacts/Jane Doe/Notes.txt", Kind::Modified),  // its update is pending now
        event("Contacts/Jane Doe/Sub", Kind::Created),
        event("Contacts/Jane Doe/Sub/Plan.txt", Kind::Created),
    });
    const std::string jane = R"({"companyId":null,"contactId":"contact-jane"})";
    EXPECT_EQ(
        queued(),
        (std::vector<Queued>{
            {"upload", false, std::nullopt, abs("Contacts/Jane Doe/Report.txt"), jane},
            {"update", false, "file-jane-notes", abs("Contacts/Jane Doe/Notes.txt"), std::nullopt},
            {"create_folder", true, std::nullopt, abs("Contacts/Jane Doe/Sub"),
             R"({"companyId":null,"contactId":"contact-jane","name":"Sub"})"},
            {"upload", false, std::nullopt, abs("Contacts/Jane Doe/Sub/Plan.txt"), jane},
        }));
    EXPECT_EQ(status_of("file-jane-notes"), "modified");
    EXPECT_EQ(sync_requests, 1);
    EXPECT_EQ(files_changed(), 1);
}

// A removal still held for the rename pairing when the watcher stops is the user's deletion: it
// is queued rather than lost.
TEST_F(PipelineRules, ClosingTheChannelEndsTheTaskAndQueuesHeldRemovals) {
    auto [tx, rx] = make_bounded_channel<LocalChangeEvent>(4);
    fs::remove(drive / "Contacts/Jane Doe/Notes.txt");
    ASSERT_TRUE(tx.send(event("Contacts/Jane Doe/Notes.txt", Kind::Removed)));
    std::thread task([&, rx = std::move(rx)]() mutable { pipeline->run(std::move(rx)); });
    { auto closing = std::move(tx); }
    task.join();
    EXPECT_EQ(pipeline->held_removals(), 0u);
    EXPECT_EQ(queued(), (std::vector<Queued>{{"delete", false, "file-jane-notes",
                                              abs("Contacts/Jane Doe/Notes.txt"), std::nullopt}}));
}

}  // namespace
}  // namespace quorvy::drive_test
