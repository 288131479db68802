// The on-demand drive mounted for real: programs read placeholders, the guard refuses changes to
// protected folders, dehydrated files come back, and stop leaves no mount behind.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "drive/drive_fixture.h"
#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "sync/local/local_changes.h"
#include "sync/local/watcher.h"
#include "sync/tree/protected_folders.h"

namespace quorvy::drive_test {
namespace {

namespace cf = cloud_files;

// A placeholder folder at `path`, made through the backend: the sync root's own call counts as
// the program's change for a grace period, in which the guard lets everything through.
void make_placeholder_folder(CloudFilter& filter, const fs::path& path,
                             const std::string& identity) {
    fs::create_directories(path);
    auto made = filter.backend().convert_to_placeholder(path, identity, true);
    EXPECT_TRUE(made) << path << ": " << (made ? "" : made.error().message());
}

// A contact or company folder as the program makes it: its category row and, with an identity,
// a placeholder folder.
void add_category(Database& db, CloudFilter& filter, const fs::path& drive, const std::string& rel,
                  const std::string& identity = {}) {
    std::string native = rel;
    std::replace(native.begin(), native.end(), '\\', '/');
    fs::create_directories(drive / native);
    SyncState row;
    row.id = "category-" + rel;
    row.type = "category";
    row.name = rel.substr(rel.rfind('\\') + 1);
    row.local_path = rel;
    row.sync_status = "synced";
    EXPECT_TRUE(db.upsert_sync_state(row));
    if (!identity.empty()) make_placeholder_folder(filter, drive / native, identity);
}

std::size_t download_requests(const dev_service::DevService& service, const std::string& id) {
    std::size_t count = 0;
    for (const auto& r : service.requests()) {
        if (r.path == "/v2/desktop/files/" + id + "/download") ++count;
    }
    return count;
}

TEST_F(MountedDrive, CatOfAPlaceholderDownloadsIt) {
    fs::create_directories(drive_ / "General");
    const auto big = pattern(5 * 1024 * 1024 + 123);
    const auto empty_id = add_remote_file("General\\empty.txt", "");
    const auto big_id = add_remote_file("General\\big.bin", big);

    // Before anyone reads: the logical size, no content on disk.
    EXPECT_EQ(fs::file_size(native("General\\big.bin")), big.size());
    auto state = filter_->backend().query_placeholder_state(native("General\\big.bin"));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_placeholder);
    EXPECT_FALSE(state->hydrated);
    EXPECT_EQ(state->identity, big_id);

    const auto cat_big = run_capture({"cat", native("General\\big.bin").string()});
    EXPECT_EQ(cat_big.status, 0);
    EXPECT_EQ(cat_big.out.size(), big.size());
    EXPECT_TRUE(cat_big.out == big);
    const auto cat_empty = run_capture({"cat", native("General\\empty.txt").string()});
    EXPECT_EQ(cat_empty.status, 0);
    EXPECT_EQ(cat_empty.out, "");

    state = filter_->backend().query_placeholder_state(native("General\\big.bin"));
    EXPECT_TRUE(state->hydrated);
    for (const auto& id : {big_id, empty_id}) {
        auto row = db_->get_sync_state(id);
        ASSERT_TRUE(row && *row);
        EXPECT_TRUE((*row)->is_downloaded) << id;
        EXPECT_TRUE((*row)->local_updated_at.has_value());
    }
    // Read again: served from the local copy, not downloaded twice.
    EXPECT_TRUE(run_capture({"cat", native("General\\big.bin").string()}).out == big);
    EXPECT_EQ(download_requests(*service_, big_id), 1u);
}

TEST_F(MountedDrive, TwoReadersAtOnceBothGetTheWholeFile) {
    fs::create_directories(drive_ / "General");
    const auto content = pattern(3 * 1024 * 1024, 11);
    const auto id = add_remote_file("General\\shared.pdf", content);
    auto first = std::async(std::launch::async, [&] {
        return run_capture({"cat", native("General\\shared.pdf")});
    });
    auto second = std::async(std::launch::async, [&] {
        return run_capture({"cat", native("General\\shared.pdf")});
    });
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_TRUE(a.out == content);
    EXPECT_TRUE(b.out == content);
    EXPECT_EQ(download_requests(*service_, id), 1u);  // the second reader waited for the first
}

TEST_F(MountedDrive, AFailedDownloadFailsTheReadAndLeavesThePlaceholder) {
    fs::create_directories(drive_ / "General");
    const auto id = add_remote_file("General\\gone.pdf", pattern(2000));
    dev_service::FaultRule fault;
    fault.method = "GET";
    fault.path = "/storage/*";
    fault.status = 404;
    service_->add_fault(fault);
    // The open starts the fetch; the read learns that it failed.
    const int fd = ::open(native("General\\gone.pdf").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buffer[100];
    const auto n = ::read(fd, buffer, sizeof buffer);
    const int err = errno;
    ::close(fd);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EIO);
    auto state = filter_->backend().query_placeholder_state(native("General\\gone.pdf"));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->hydrated);
    EXPECT_EQ(fs::file_size(native("General\\gone.pdf")), 2000u);
    auto row = db_->get_sync_state(id);
    EXPECT_FALSE((*row)->is_downloaded);
    // Once the storage answers again, the file opens.
    service_->clear_faults();
    EXPECT_TRUE(run_capture({"cat", native("General\\gone.pdf").string()}).out == pattern(2000));
}

TEST_F(MountedDrive, RmdirOfAProtectedFolderFailsWithEacces) {
    add_category(*db_, *filter_, drive_, "Contacts\\Jane Doe");
    fs::create_directories(drive_ / "Contacts" / "Jane Doe" / "Letters");
    fs::create_directories(drive_ / "General" / "Old");
    EXPECT_NE(::rmdir((drive_ / "Contacts" / "Jane Doe").c_str()), 0);  // not empty anyway
    EXPECT_EQ(::rmdir((drive_ / "Contacts" / "Jane Doe" / "Letters").c_str()), 0);  // deeper: free
    errno = 0;
    EXPECT_EQ(::rmdir((drive_ / "Contacts" / "Jane Doe").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fs::is_directory(drive_ / "Contacts" / "Jane Doe"));
    errno = 0;
    EXPECT_EQ(::rmdir((drive_ / "Contacts" / "Jane Doe").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(filter_->take_vetoed_folder_deletes(),
              std::vector<std::string>{"contacts\\jane doe"});
    EXPECT_EQ(::rmdir((drive_ / "General" / "Old").c_str()), 0);
    // The program's own removal, wrapped in suppression, goes through.
    {
        ScopedSuppression own(suppression_, "Contacts\\Jane Doe");
        EXPECT_EQ(::rmdir((drive_ / "Contacts" / "Jane Doe").c_str()), 0);
    }
    EXPECT_TRUE(filter_->take_vetoed_folder_deletes().empty());
}

TEST_F(MountedDrive, ARenameInsideTheDriveReachesTheGuard) {
    add_category(*db_, *filter_, drive_, "Companies\\Acme", "category-acme");
    fs::create_directories(drive_ / "General" / "Plans");
    std::ofstream(drive_ / "General" / "a.txt") << "text";
    errno = 0;
    EXPECT_EQ(
        ::rename((drive_ / "Companies" / "Acme").c_str(), (drive_ / "Companies" / "Acme2").c_str()),
        -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(::rename((drive_ / "Companies").c_str(), (drive_ / "Firms").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fs::is_directory(drive_ / "Companies" / "Acme"));
    // Any other folder may move, also into Companies; files always may.
    EXPECT_EQ(
        ::rename((drive_ / "General" / "Plans").c_str(), (drive_ / "Companies" / "Plans").c_str()),
        0);
    EXPECT_EQ(
        ::rename((drive_ / "General" / "a.txt").c_str(), (drive_ / "General" / "b.txt").c_str()),
        0);
    std::ifstream in(drive_ / "General" / "b.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "text");
}

// Every folder a rename changes is asked about: the source, and the target that an exchange
// moves or a plain rename replaces. What the program made directly inside Contacts and
// Companies (the containers, a placeholder folder, a folder with a category row) is kept; a
// folder someone else made there, deeper folders, files and the program's own changes go.
TEST_F(MountedDrive, TheGuardIsAskedAboutBothEndsOfARenameAndKeepsOnlyTheProgramsFolders) {
    enum class Op { Rmdir, Rename, Exchange };
    struct Case {
        Op op;
        std::string from;
        std::string to;
        int error;                    // 0: done
        std::string suppressed = {};  // a path the program is changing meanwhile
    };
    // Each case has a tree of its own, its number before the second component's name:
    // Contacts/"n Row" (a category row), Contacts/"n Held" (a placeholder without a row, holding
    // Letters), Contacts/"n Plain" (neither), General/"n Plans" and General/"n a.txt", "n b.txt".
    const std::vector<Case> cases = {
        {Op::Rmdir, "Contacts/Row", "", EACCES},
        {Op::Rmdir, "Contacts/Held", "", EACCES},
        {Op::Rmdir, "Contacts/Held/Letters", "", 0},
        {Op::Rmdir, "Contacts/Plain", "", 0},
        {Op::Rmdir, "Contacts/Row", "", 0, "Contacts/Row"},
        {Op::Rename, "Contacts/Row", "Contacts/Moved", EACCES},
        {Op::Rename, "Contacts/Held", "General/Moved", EACCES},
        {Op::Rename, "Contacts/Plain", "Contacts/Moved", 0},
        {Op::Rename, "Companies", "Firms", EACCES},
        {Op::Rename, "General/Plans", "Contacts/Row", EACCES},
        {Op::Rename, "General/Plans", "Contacts/Plain", 0},
        {Op::Rename, "General/Plans", "Contacts/Row", 0, "Contacts/Row"},
        {Op::Rename, "General/a.txt", "General/b.txt", 0},
        {Op::Exchange, "General/Plans", "Contacts/Held", EACCES},
        {Op::Exchange, "Contacts/Row", "General/Plans", EACCES},
        {Op::Exchange, "General/Plans", "Contacts/Plain", 0},
        {Op::Exchange, "General/Plans", "Contacts/Held", 0, "Contacts/Held"},
    };
    const auto numbered = [](std::size_t n, const std::string& path) {
        const auto cut = path.find('/');
        return cut == std::string::npos
                   ? path
                   : path.substr(0, cut + 1) + std::to_string(n) + " " + path.substr(cut + 1);
    };
    make_placeholder_folder(*filter_, drive_ / "Contacts", "container_Contacts");
    make_placeholder_folder(*filter_, drive_ / "Companies", "container_Companies");
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto number = std::to_string(n) + " ";
        add_category(*db_, *filter_, drive_, "Contacts\\" + number + "Row");
        fs::create_directories(drive_ / "Contacts" / (number + "Held") / "Letters");
        make_placeholder_folder(*filter_, drive_ / "Contacts" / (number + "Held"),
                                "category-held-" + std::to_string(n));
        fs::create_directories(drive_ / "Contacts" / (number + "Plain"));
        fs::create_directories(drive_ / "General" / (number + "Plans"));
        std::ofstream(drive_ / "General" / (number + "a.txt")) << "a";
        std::ofstream(drive_ / "General" / (number + "b.txt")) << "b";
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        const auto from = drive_ / numbered(n, c.from);
        const auto to = drive_ / numbered(n, c.to);
        std::optional<ScopedSuppression> own;
        if (!c.suppressed.empty()) {
            auto stored = numbered(n, c.suppressed);
            std::replace(stored.begin(), stored.end(), '/', '\\');
            own.emplace(suppression_, stored);
        }
        errno = 0;
        int rc = 0;
        switch (c.op) {
            case Op::Rmdir:
                rc = ::rmdir(from.c_str());
                break;
            case Op::Rename:
                rc = ::rename(from.c_str(), to.c_str());
                break;
            case Op::Exchange:
                rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
                break;
        }
        const auto what = numbered(n, c.from) + " -> " + numbered(n, c.to);
        EXPECT_EQ(rc == 0 ? 0 : errno, c.error) << what << ": " << std::strerror(errno);
        if (c.error != 0) {
            EXPECT_TRUE(fs::exists(from)) << what;
        }
    }
}

// The drive's repairs as the local-change pipeline makes them, over the mount.
class RepairedMountedDrive : public MountedDrive {
  protected:
    void SetUp() override {
        MountedDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_->set_setting("drive_folder_path", drive_.string()));
        make_placeholder_folder(*filter_, drive_ / "Contacts", "container_Contacts");
        add_category(*db_, *filter_, drive_, "Contacts\\Jane Doe", "category-jane");
    }

    FolderStructure structure() {
        FolderStructure ctx;
        ctx.drive_root = drive_;
        ctx.db = db_;
        ctx.sync_root = filter_;
        ctx.suppression = std::shared_ptr<EchoSuppression>(std::shared_ptr<void>(), &suppression_);
        ctx.attributes = make_xattr_file_attributes();
        ctx.files = make_system_file_ops();
        return ctx;
    }

    std::string identity_of(const std::string& rel) {
        auto state = filter_->backend().query_placeholder_state(native(rel));
        return state && state->is_placeholder ? state->identity : std::string();
    }
};

TEST_F(RepairedMountedDrive, TheRepairOfACopiedOrRenamedContactFolderPassesTheGuard) {
    // A copy that kept the folder's attributes: a placeholder no row knows, removed as a
    // duplicate since it holds nothing untracked.
    make_placeholder_folder(*filter_, native("Contacts\\Jane Doe (2)"), "category-jane");
    revert_category_rename(structure(), native("Contacts\\Jane Doe (2)"), "Contacts\\Jane Doe (2)");
    EXPECT_FALSE(fs::exists(native("Contacts\\Jane Doe (2)")));

    // Renamed while the program was not running: renamed back, not recreated beside it.
    filter_->stop_sync_root(drive_);
    fs::rename(native("Contacts\\Jane Doe"), native("Contacts\\Janet"));
    ASSERT_TRUE(filter_->start_sync_root(drive_));
    revert_category_rename(structure(), native("Contacts\\Janet"), "Contacts\\Janet");
    EXPECT_FALSE(fs::exists(native("Contacts\\Janet")));
    EXPECT_EQ(identity_of("Contacts\\Jane Doe"), "category-jane");
}

TEST_F(RepairedMountedDrive, ARefusedDeleteIsRestoredUnderTheRowsSpellingAndWithoutARowNotAtAll) {
    const auto notes = add_remote_file("Contacts\\Jane Doe\\Notes.txt", "call Jane");
    make_placeholder_folder(*filter_, native("Contacts\\Ghost"), "category-ghost");
    // What "rm -r" does: the file goes, the protected folders stay.
    ASSERT_EQ(::unlink(native("Contacts\\Jane Doe\\Notes.txt").c_str()), 0);
    errno = 0;
    EXPECT_EQ(::rmdir(native("Contacts\\Jane Doe").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(::rmdir(native("Contacts\\Ghost").c_str()), -1);
    EXPECT_EQ(errno, EACCES);

    LocalChangeParts parts;
    parts.db = db_;
    parts.drive = structure();
    parts.suppression = &suppression_;
    parts.take_vetoed_folder_deletes = [this] { return filter_->take_vetoed_folder_deletes(); };
    LocalChangePipeline pipeline(std::move(parts));
    pipeline.drain_vetoed_folder_deletes();

    EXPECT_EQ(identity_of("Contacts\\Jane Doe\\Notes.txt"), notes);
    EXPECT_TRUE(fs::is_empty(native("Contacts\\Ghost")));
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(drive_)) top.push_back(entry.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"Contacts"});
}

TEST_F(MountedDrive, ADehydratedFileReadsAgain) {
    fs::create_directories(drive_ / "General");
    const auto content = pattern(1536 * 1024, 3);
    const auto id = add_remote_file("General\\report.pdf", content);
    const auto path = native("General\\report.pdf");
    ASSERT_TRUE(run_capture({"cat", path.string()}).out == content);

    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        auto busy = filter_->backend().dehydrate_placeholder(path);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().kind(), cf::CloudFilesError::Kind::Busy);
        ::close(fd);
    }
    auto dehydrated = dehydrate_when_closed(path);
    ASSERT_TRUE(dehydrated) << dehydrated.error().message();
    auto state = filter_->backend().query_placeholder_state(path);
    EXPECT_FALSE(state->hydrated);
    EXPECT_EQ(fs::file_size(path), content.size());  // programs still see the logical size
    EXPECT_TRUE(run_capture({"cat", path.string()}).out == content);
    EXPECT_EQ(download_requests(*service_, id), 2u);

    // Changed locally, it is not in sync any more and keeps its content.
    { std::ofstream(path, std::ios::app) << "local edit"; }
    auto refused = dehydrate_when_closed(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the file is not in sync");
}

// A folder too large for one answer of the file system is listed in several requests, each
// continuing where the last stopped: every entry exactly once, with its logical size.
TEST_F(MountedDrive, ALargeFolderListsEveryEntryOnceWithItsSize) {
    constexpr int kPlaceholders = 1500;
    fs::create_directories(drive_ / "List" / "sub");
    { std::ofstream(drive_ / "List" / "local.txt") << "written through the mount"; }
    std::vector<cf::PlaceholderSpec> specs;
    for (int i = 0; i < kPlaceholders; ++i) {
        specs.push_back({"file-" + std::to_string(i) + ".pdf", 1000 + i, "id-" + std::to_string(i),
                         1700000000, true});
    }
    ASSERT_TRUE(filter_->backend().create_placeholders(drive_ / "List", specs));

    // Twice: the second listing finds the entries the first one left in the kernel's cache.
    for (int pass = 0; pass < 2; ++pass) {
        std::map<std::string, off_t> sizes;
        int entries = 0;
        DIR* dir = ::opendir((drive_ / "List").c_str());
        ASSERT_NE(dir, nullptr);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // A listing that repeats itself would never end: it fails here instead.
            if (++entries > 2 * kPlaceholders) break;
            struct stat st {};
            ASSERT_EQ(::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW), 0) << name;
            sizes[name] = S_ISDIR(st.st_mode) ? -1 : st.st_size;
        }
        ::closedir(dir);
        EXPECT_EQ(entries, kPlaceholders + 2) << "pass " << pass;
        ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kPlaceholders + 2)) << "pass " << pass;
        for (int i = 0; i < kPlaceholders; i += 97) {
            EXPECT_EQ(sizes["file-" + std::to_string(i) + ".pdf"], 1000 + i);
        }
        EXPECT_EQ(sizes["local.txt"], 25);
        EXPECT_EQ(sizes["sub"], -1);
    }
}

TEST_F(MountedDrive, TheMountIsGoneAfterStopAndTheFilesStay) {
    fs::create_directories(drive_ / "General");
    add_remote_file("General\\kept.pdf", pattern(100));
    filter_->stop_sync_root(drive_);
    EXPECT_FALSE(filter_->is_connected());
    EXPECT_FALSE(is_mount_point(drive_));
    // The placeholder stays on disk with its state, dehydrated (no data).
    const auto path = drive_ / "General" / "kept.pdf";
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    char value[64];
    EXPECT_GT(::getxattr(path.c_str(), "user.quorvy.state", value, sizeof value), 0);
    // A second start connects again.
    EXPECT_TRUE(filter_->start_sync_root(drive_));
    EXPECT_TRUE(is_mount_point(drive_));
    EXPECT_EQ(fs::file_size(path), 100u);
}

}  // namespace
}  // namespace quorvy::drive_test

namespace quorvy::drive_test {
namespace {

TEST_F(MountedDrive, TheWatcherOnTheMountSeesUserChangesButNotHydration) {
    fs::create_directories(drive_ / "General");
    const auto content = pattern(300000);
    add_remote_file("General\\remote.pdf", content);
    LocalWatcher watcher(drive_.string());
    Receiver<LocalChangeEvent> rx;
    watcher.start([&](Receiver<LocalChangeEvent> r) { rx = std::move(r); });
    ASSERT_TRUE(watcher.has_watcher());
    EXPECT_TRUE(run_capture({"cat", native("General\\remote.pdf").string()}).out == content);
    std::ofstream(drive_ / "General" / "mine.txt") << "typed by the user";
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = rx.recv_for(std::chrono::milliseconds(100));
        if (!event) {
            if (!seen.empty()) break;
            continue;
        }
        seen.push_back(event->relative_path);
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "General\\mine.txt"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "General\\remote.pdf"), seen.end())
        << ::testing::PrintToString(seen);
    watcher.stop();
}

}  // namespace
}  // namespace quorvy::drive_test

namespace quorvy::drive_test {
namespace {

TEST_F(MountedDrive, StopDoesNotWaitForAProgramThatKeepsAFileOpen) {
    std::ofstream(drive_ / "held.txt") << "held";
    const int fd = ::open((drive_ / "held.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto before = std::chrono::steady_clock::now();
    filter_->stop_sync_root(drive_);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
    EXPECT_FALSE(is_mount_point(drive_));
    char c;
    EXPECT_EQ(::read(fd, &c, 1), -1);  // the connection is gone
    ::close(fd);
    EXPECT_TRUE(fs::exists(drive_ / "held.txt"));  // the file itself stays in the folder
}

}  // namespace
}  // namespace quorvy::drive_test
