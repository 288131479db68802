// Moving the drive folder against real temporary folders, a real database and the in-process dev
// service: what moves, what restarts where, what a refusal or a failure leaves behind, and that a
// queued upload still reaches the server from the new folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/xattr.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "drive_move/flaky_files.h"
#include "platform/file_attributes.h"
#include "sync/engine/relocation.h"
#include "sync/engine/sync_engine.h"
#include "test_support/files.h"
#include "test_support/stub_mode_engine.h"
#include "test_support/world.h"
#include "utils/event_sink.h"

namespace quorvy::drive_move_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Moves a drive folder for real and compares the file tree, the stored setting, the engine's root,
// the queued changes, the port calls and the events with what they should be afterwards. The
// fixture wires a DriveRelocation to file operations that fail on demand and to ports and an event
// sink that record what they are told. The ports also ask the engine for a sync run during each
// call, so a gap in the maintenance lock shows up. Calling take() on a recorder empties it, so a
// check covers what happened since the previous one. The recorders lock a mutex because a move may
// run on another thread.
class RecordingSink final : public EventSink {
  public:
    void emit(std::string_view event, nlohmann::json payload) override {
        std::lock_guard lock(mutex_);
        // The payload has to be a JSON string; get throws for another type.
        events_.emplace_back(std::string(event), payload.get<std::string>());
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    // Looks without removing anything, so a test can poll for an event and still count it with
    // take() later.
    bool has(const std::string& event) {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_)
            if (e.first == event) return true;
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Records the calls in order, and whether a sync run asked for during each call was refused.
class RecordingPorts final : public DriveMovePorts {
  public:
    explicit RecordingPorts(std::shared_ptr<SyncEngine> engine) : engine_(std::move(engine)) {}
    void stop_watcher() override { note("stop_watcher"); }
    // The folder is part of the recorded text, so a restart at the wrong folder fails the
    // comparison just as a wrong order does.
    void start_watcher(const fs::path& f) override { note("start_watcher " + f.string()); }
    void stop_drive(const fs::path& f) override { note("stop_drive " + f.string()); }
    void start_drive(const fs::path& f) override { note("start_drive " + f.string()); }
    Result<void, std::string> ensure_drive_structure(const fs::path& f) override {
        note("structure " + f.string());
        return {};
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    // Goes from true to false once and never back, so one look after the move covers all the
    // calls.
    bool runs_refused_throughout = true;

  private:
    void note(std::string call) {
        // The run is tried before mutex_ is taken, so the recorder's lock is not held while the
        // engine works. A run that succeeds, or fails for a reason other than maintenance, clears
        // the flag.
        auto run = engine_->run_sync();
        if (run || run.error().kind() != SyncError::Kind::DriveUnderMaintenance)
            runs_refused_throughout = false;
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::shared_ptr<SyncEngine> engine_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

using test::read_file;
using test::tree_of;
using test::write_file;

std::string xattr(const fs::path& path, const char* name) {
    char value[256];
    const auto n = ::lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

class DriveMoveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The service and database pointers below are taken from the world, so it has to be
        // started first.
        ASSERT_TRUE(world.start_world());
        service = world.service.get();
        db = world.db;
        ASSERT_TRUE(db->set_setting("drive_folder_path", old_folder.string()));

        test::DriveTreeParts given;
        given.clock = clock;
        given.attributes = attributes;
        engine = test::make_engine(world.api, db, old_folder, given);

        // The ports need the engine for their trial runs, so they are built after it.
        ports = std::make_shared<RecordingPorts>(engine);
        DriveRelocationParts move_parts;
        move_parts.db = db;
        move_parts.engine = engine;
        move_parts.files = files;
        move_parts.attributes = attributes;
        move_parts.ports = ports;
        move_parts.events = [this]() -> EventSink* { return &sink; };
        relocation = std::make_shared<DriveRelocation>(std::move(move_parts));
    }

    std::string setting() { return db->get_setting("drive_folder_path").value().value_or(""); }

    void exec_sql(const std::string& sql) { world.exec_sql(sql); }

    // Declared first because tmp refers into it and the folder paths are built from tmp; members
    // are initialised in this order.
    test::World world;
    const TempDir& tmp = world.dir;
    fs::path old_folder = tmp.path() / "Quorvy Drive";
    fs::path target = tmp.path() / "Elsewhere" / "Drive";
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(SystemTime(std::chrono::seconds(1'767'225'600)));
    // Borrowed from the world, which keeps ownership.
    dev_service::DevService* service = nullptr;
    std::shared_ptr<Database> db;
    std::shared_ptr<SyncEngine> engine;
    std::shared_ptr<FileAttributes> attributes = make_xattr_file_attributes();
    // The relocation holds this same object, so a test can switch faults on and off after SetUp.
    std::shared_ptr<FlakyFiles> files = std::make_shared<FlakyFiles>();
    std::shared_ptr<RecordingPorts> ports;
    // Declared before relocation, which is therefore destroyed first and cannot be left with a
    // pointer to a dead sink.
    RecordingSink sink;
    std::shared_ptr<DriveRelocation> relocation;
};

// The parameter becomes files->other_volume. With false, renames go through to the system; with
// true they fail with cross_device_link, and the move has to copy instead.
class DriveMoveAcrossVolumes : public DriveMoveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DriveMoveAcrossVolumes, EveryEntryMovesAndEverythingRestartsAtTheNewFolder) {
    files->other_volume = GetParam();
    write_file(old_folder / "General" / "a.txt", "a");
    write_file(old_folder / ".hidden", "h");
    // A dehydrated placeholder's backing file: no data, its state in user attributes.
    const auto notes = old_folder / "Contacts" / "Jane Doe" / "Notes.txt";
    write_file(notes, "");
    // The lengths are the character counts without a terminator: 15 for "file-jane-notes" and 7
    // for "00:1024". One more would store a zero byte and break the comparison after the move.
    ASSERT_EQ(::lsetxattr(notes.c_str(), "user.quorvy.id", "file-jane-notes", 15, 0), 0);
    ASSERT_EQ(::lsetxattr(notes.c_str(), "user.quorvy.state", "00:1024", 7, 0), 0);
    // A link to a marked folder outside the drive: moved as a link, never followed.
    const auto outside = tmp.path() / "outside";
    write_file(outside / "keep.txt", "mine");
    ASSERT_TRUE(attributes->set_readonly_directory(outside));
    fs::create_directory_symlink(outside, old_folder / "General" / "outside");
    // Taken once files, attributes and the link are in place, so it describes the complete drive
    // that must turn up at the target.
    const auto before = tree_of(old_folder);
    // The queue stores an absolute path in the old folder, so the move has to rewrite it or the
    // upload would look for a file that is gone.
    const auto queued = db->enqueue_change(
        "upload", "file", std::nullopt, (old_folder / "General" / "a.txt").string(), std::nullopt);
    ASSERT_TRUE(queued);

    auto moved = relocation->set_drive_folder(target.string());
    ASSERT_TRUE(moved) << moved.error();

    // With symlink_status even a dangling link left at the old place would count as existing; a
    // plain exists follows links.
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_folder)));
    EXPECT_EQ(tree_of(target), before);
    const auto moved_notes = target / "Contacts" / "Jane Doe" / "Notes.txt";
    // The placeholder must arrive as empty as it was, with its state in the attributes and not in
    // data.
    EXPECT_EQ(fs::file_size(moved_notes), 0u);
    EXPECT_EQ(xattr(moved_notes, "user.quorvy.id"), "file-jane-notes");
    EXPECT_EQ(xattr(moved_notes, "user.quorvy.state"), "00:1024");
    EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
    // Following the link could have changed the marks of the outside folder, so they are checked
    // along with its file.
    EXPECT_TRUE(attributes->marks(outside).value().readonly);

    EXPECT_EQ(setting(), target.string());
    EXPECT_EQ(engine->drive_root(), target);
    EXPECT_EQ(db->list_pending_changes().value().at(0).local_path,
              (target / "General" / "a.txt").string());
    // The drive goes down before anything moves and comes up at the new folder; no sync run
    // got in meanwhile.
    EXPECT_EQ(
        ports->take(),
        (std::vector<std::string>{
            "stop_watcher", "stop_drive " + old_folder.string(), "start_drive " + target.string(),
            "start_watcher " + target.string(), "structure " + target.string()}));
    EXPECT_TRUE(ports->runs_refused_throughout);
    using Events = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(sink.take(), (Events{{"drive_move_started", target.string()},
                                   {"drive_move_completed", target.string()}}));
}

// Bool() runs the test twice, with false and with true.
INSTANTIATE_TEST_SUITE_P(SameAndOtherVolume, DriveMoveAcrossVolumes, ::testing::Bool());

TEST_F(DriveMoveTest, RefusedTargetsAndTheSameFolderMoveNothing) {
    write_file(old_folder / "General" / "a.txt", "a");
    write_file(target / ".keep", "");
    const auto unreadable = tmp.path() / "Unreadable";
    fs::create_directories(unreadable);
    // The fault matches text anywhere in a path, and "Unreadable" occurs in no other folder used
    // here.
    files->fail_list = unreadable.filename().string();
    const auto before = tree_of(old_folder);
    struct Case {
        const char* name;
        std::string path;
        std::string error;  // empty: accepted as the folder in use
    };
    // An empty error stands for another spelling of the folder in use. For the repeated
    // separators, joining an empty name leaves a trailing separator, and the text added then
    // starts with a second one. The paths are only strings at this point, so the link they mention
    // can be created afterwards.
    const std::vector<Case> cases = {
        {"trailing separator", old_folder.string() + "/", ""},
        {"repeated separators", (tmp.path() / "").string() + "/Quorvy Drive", ""},
        {"through a link", (tmp.path() / "link").string(), ""},
        {"inside the drive", (old_folder / "New").string(),
         "Target folder is inside the current drive folder: " + (old_folder / "New").string()},
        {"inside, through a link", (tmp.path() / "link" / "General" / "x").string(),
         "Target folder is inside the current drive folder: " +
             (tmp.path() / "link" / "General" / "x").string()},
        {"holds a hidden file", target.string(), "Target folder is not empty: " + target.string()},
        // It may hold anything: not taken for empty.
        {"cannot be read", unreadable.string(),
         "Target folder cannot be read: " + unreadable.string() + ": Input/output error"},
        {"relative", "Drive", "Drive folder must be an absolute path: Drive"},
    };
    // Lies beside the drive folder and not in it, so the tree snapshot taken above stays valid.
    fs::create_directory_symlink(old_folder, tmp.path() / "link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is not put back between cases, so after the third one the refusals are
        // judged with the link's spelling stored.
        auto done = relocation->set_drive_folder(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(setting(), c.path);  // stored as written
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
        }
        EXPECT_EQ(tree_of(old_folder), before);
        // No port call and no event: refusals and accepted spellings alike are settled before the
        // drive is stopped or a move is announced.
        EXPECT_TRUE(ports->take().empty());
        EXPECT_TRUE(sink.take().empty());
        // Accepting another spelling changes the stored text alone; the engine keeps the root it
        // had.
        EXPECT_EQ(engine->drive_root(), old_folder);
    }
    EXPECT_FALSE(fs::exists(old_folder / "New"));
}

TEST_F(DriveMoveTest, ANameThatDiffersOnlyInCaseIsAnotherFolder) {
    write_file(old_folder / "General" / "a.txt", "a");
    // Differs from "Quorvy Drive" in nothing but case, so the test needs a case-sensitive file
    // system.
    const auto other = tmp.path() / "quorvy drive";
    auto moved = relocation->set_drive_folder(other.string());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(other / "General" / "a.txt"), "a");
    EXPECT_EQ(setting(), other.string());
    // Started and completed. Had the name been taken for the folder in use, there would be no
    // events.
    EXPECT_EQ(sink.take().size(), 2u);
}

TEST_F(DriveMoveTest, AFailedMoveLeavesTheDriveWhereItWasAndRunning) {
    // Several entries at different depths surround the one that fails, so a failure midway can
    // leave some already copied.
    write_file(old_folder / "General" / "a.txt", "a");
    write_file(old_folder / "General" / "b.txt", "b");
    write_file(old_folder / "General" / "deep" / "c.txt", "c");
    write_file(old_folder / "x.txt", "x");
    const auto before = tree_of(old_folder);
    const auto queued_path = (old_folder / "x.txt").string();
    ASSERT_TRUE(db->enqueue_change("upload", "file", std::nullopt, queued_path, std::nullopt));
    const std::string old_text = old_folder.string();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string error_prefix;
        // True when the move got as far as the entries; the structure call is then expected before
        // the drive restarts.
        bool entries_touched;
    };
    const std::vector<Case> cases = {
        {"target cannot be created", [&] { files->fail_create = "Elsewhere"; },
         [&] { files->fail_create.clear(); }, "Failed to create target directory: ", false},
        {"copy fails midway",
         [&] {
             // Both faults are needed: if renames worked, no file would be copied and fail_copy
             // would never be reached.
             files->other_volume = true;
             files->fail_copy = (old_folder / "General" / "b.txt").string();
         },
         [&] {
             files->other_volume = false;
             files->fail_copy.clear();
         },
         "Failed to move files: " + (old_folder / "General" / "b.txt").string() + ": ", true},
        {"setting cannot be stored",
         [&] {
             // The abort message becomes the end of the expected error. This failure comes after
             // the entries have moved, so they all have to be brought back.
             exec_sql(
                 "CREATE TRIGGER refuse_drive BEFORE INSERT ON settings WHEN NEW.key = "
                 "'drive_folder_path' BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END");
         },
         [&] { exec_sql("DROP TRIGGER refuse_drive"); },
         "Failed to save drive folder setting: SQLite error: settings are read-only", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto moved = relocation->set_drive_folder(target.string());
        // The fault stays on until the call returns, so putting things back has to work under it
        // too, for example without renames across volumes. It is lifted before the assertions, so
        // the next case starts without it.
        c.undo();
        ASSERT_FALSE(moved);
        // rfind at position 0 tests for a prefix, leaving out the system's own error text that may
        // follow.
        EXPECT_EQ(moved.error().rfind(c.error_prefix, 0), 0u) << moved.error();

        EXPECT_EQ(tree_of(old_folder), before);
        // A target folder created for the move must be gone as well, or a retry could be refused
        // as not empty.
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(setting(), old_text);
        EXPECT_EQ(engine->drive_root(), old_folder);
        EXPECT_EQ(db->list_pending_changes().value().at(0).local_path, queued_path);
        // The drive is stopped even when the target cannot be created, so each case must show a
        // restart at the old folder. A failed copy gives stop_watcher, stop_drive, structure,
        // start_drive, start_watcher; a failed creation gives the same without structure.
        std::vector<std::string> expected = {"stop_watcher", "stop_drive " + old_text};
        if (c.entries_touched) expected.push_back("structure " + old_text);
        expected.push_back("start_drive " + old_text);
        expected.push_back("start_watcher " + old_text);
        EXPECT_EQ(ports->take(), expected);
        using Events = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(sink.take(), (Events{{"drive_move_started", target.string()},
                                       {"drive_move_failed", moved.error()}}));
        // Sync runs are possible again.
        std::shared_lock run(engine->maintenance(), std::try_to_lock);
        EXPECT_TRUE(run.owns_lock());
    }
}

TEST_F(DriveMoveTest, AMoveWaitsForARunningSyncAndRefusesASecondMove) {
    write_file(old_folder / "General" / "a.txt", "a");
    // Stands in for a running sync: while this shared lock is held, the move cannot get the lock
    // for itself.
    std::shared_lock running_sync(engine->maintenance());
    // The call blocks until the lock above is released, so it needs a thread of its own.
    auto first = std::async(std::launch::async,
                            [&] { return relocation->set_drive_folder(target.string()); });
    // The limit turns a move that never starts into a failed test instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!sink.has("drive_move_started") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(sink.has("drive_move_started"));
    EXPECT_TRUE(ports->take().empty());  // still waiting for the run
    // From the moment the page hears of the move no further run gets in ahead of it.
    // (No ASSERT while the test holds the run's lock: leaving early would wait for the move.)
    auto held_off = engine->run_sync();
    EXPECT_TRUE(!held_off && held_off.error().kind() == SyncError::Kind::DriveUnderMaintenance);

    const auto third = tmp.path() / "Third";
    // Must be refused at once. If it queued behind the first move, this thread would wait for a
    // lock that it holds itself.
    auto second = relocation->set_drive_folder(third.string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kMoveInProgress);

    running_sync.unlock();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(target / "General" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(third));
    EXPECT_EQ(sink.take().size(), 2u);  // the first move's started and completed only
}

TEST_F(DriveMoveTest, AQueuedUploadReachesTheServerFromTheNewFolder) {
    // Runs before the upload is queued, so its pushes cannot count towards the 1 expected below.
    auto first = engine->run_sync();
    ASSERT_TRUE(first) << first.error().to_string();
    write_file(old_folder / "General" / "report.txt", "quarterly numbers");
    ASSERT_TRUE(db->enqueue_change("upload", "file", std::nullopt,
                                   (old_folder / "General" / "report.txt").string(), std::nullopt));

    auto moved = relocation->set_drive_folder(target.string());
    ASSERT_TRUE(moved) << moved.error();
    auto run = engine->run_sync();
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(run->pushed, 1u);

    // Rows are keyed by the path inside the drive, so this lookup is the same before and after a
    // move.
    auto row = db->find_sync_state_by_path("General\\report.txt");
    // The outer check is for a failed query, the inner one for a row that was not found.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(service->file_content((*row)->id), "quarterly numbers");
    EXPECT_EQ(db->count_pending_changes().value(), 0);
    auto activity = db->list_recent_activity(-1).value();
    ASSERT_FALSE(activity.empty());
    // The logged path shows that the file was taken from the new folder, although it was queued
    // under the old one.
    EXPECT_EQ(activity.front().local_path, (target / "General" / "report.txt").string());
}

}  // namespace
}  // namespace quorvy::drive_move_test
