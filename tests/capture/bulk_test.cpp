// Bulk upload: the folder listing, the contact matching, and a whole run against the dev
// service with its progress events, counters and activity rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "capture/bulk_scan.h"
#include "capture/contact_match.h"
#include "capture_support.h"

namespace quorvy::capture_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sorted because the order in which a directory yields its entries is not fixed; the tests compare
// which names are present.
std::vector<std::string> names(const std::vector<capture::ScannedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a tree that mixes counted files with dot names and links, then checks counts, sizes and
// types per folder. Jane Doe must come to 3 files and 4 + 2 + 1 = 7 bytes, and Omar to 3 files,
// whatever else lies beside them.
TEST(BulkScan, ListsSubFoldersAndRootFilesSkippingLinksAndDotNames) {
    TempDir dir;
    const fs::path root = dir.path() / "chosen";
    write_file(root / "Jane Doe" / "a.pdf", "aaaa");
    write_file(root / "Jane Doe" / "deeper" / "b.txt", "bb");
    write_file(root / "Jane Doe" / "deeper" / "deepest" / "c.PDF", "c");
    write_file(root / "Jane Doe" / ".git" / "config", "hidden");
    write_file(root / "Jane Doe" / ".hidden.pdf", "hidden");
    write_file(root / "Omar" / "x.docx", "xx");
    write_file(root / "Omar" / "y" / "README", "r");
    write_file(root / "Omar" / "y" / "z" / "desktop.ini", "d");
    write_file(root / "root1.pdf", "12345");
    write_file(root / "root2.tif", "1");
    write_file(root / ".DS_Store", "x");
    write_file(dir.path() / "outside.pdf", "outside");
    // Links inside the tree are left out whether they lead to a folder or a file. If this one were
    // followed, Omar's files would count twice and there would be a third folder.
    fs::create_directory_symlink(root / "Omar", root / "link-to-folder");
    fs::create_symlink(dir.path() / "outside.pdf", root / "link.pdf");
    // Stands outside `root`, so it serves only as the chosen path and is not itself an entry of
    // the scan.
    fs::create_directory_symlink(root, dir.path() / "chosen-link");

    // A chosen path that is itself a link to a folder is scanned.
    auto scan = capture::scan_directory((dir.path() / "chosen-link").string());
    ASSERT_TRUE(scan) << scan.error();
    // Three files of Jane Doe, three of Omar and two in the root. The dot files, the contents of
    // .git and both links are absent from the count and from the size below.
    EXPECT_EQ(scan->total_files, 8u);
    EXPECT_EQ(scan->total_size, 4u + 2 + 1 + 2 + 1 + 1 + 5 + 1);
    EXPECT_EQ(names(scan->root_files), (std::vector<std::string>{"root1.pdf", "root2.tif"}));
    ASSERT_EQ(scan->folders.size(), 2u);
    auto jane = std::find_if(scan->folders.begin(), scan->folders.end(),
                             [](const auto& f) { return f.folder_name == "Jane Doe"; });
    ASSERT_NE(jane, scan->folders.end());
    EXPECT_EQ(names(jane->files), (std::vector<std::string>{"a.pdf", "b.txt", "c.PDF"}));
    // The count covers every level, here deeper and deepest, while .git is left out.
    EXPECT_EQ(jane->subfolder_count, 2u);
    EXPECT_EQ(jane->total_size, 7u);
    for (const auto& file : jane->files) {
        // The upper-case extension must give the same type as .pdf, so the lookup may not depend
        // on case.
        if (file.name == "c.PDF") {
            EXPECT_EQ(file.mime_type, "application/pdf");
        }
        if (file.name == "b.txt") {
            EXPECT_EQ(file.mime_type, "text/plain");
        }
    }
    auto omar = std::find_if(scan->folders.begin(), scan->folders.end(),
                             [](const auto& f) { return f.folder_name == "Omar"; });
    ASSERT_NE(omar, scan->folders.end());
    EXPECT_EQ(omar->subfolder_count, 2u);
    for (const auto& file : omar->files) {
        // A name without an extension falls back to the generic binary type.
        if (file.name == "README") {
            EXPECT_EQ(file.mime_type, "application/octet-stream");
        }
    }
    // Files below a sub-folder stand where that sub-folder was met: depth first.
    const auto& files = omar->files;
    const auto readme =
        std::find_if(files.begin(), files.end(), [](auto& f) { return f.name == "README"; });
    const auto ini =
        std::find_if(files.begin(), files.end(), [](auto& f) { return f.name == "desktop.ini"; });
    ASSERT_NE(ini, files.end());
    ASSERT_NE(readme, files.end());
    // The entries of a directory may come in any order, so neither file can be expected first.
    // What must hold is that README and desktop.ini, both below y, are neighbours, with x.docx
    // from the level above not between them.
    EXPECT_EQ(std::abs(ini - readme), 1);

    // A path that does not exist and a path to a regular file give the same error text, with the
    // path as it was passed in.
    auto missing = capture::scan_directory((dir.path() / "nope").string());
    EXPECT_EQ(missing.error(), "Path is not a directory: " + (dir.path() / "nope").string());
    auto a_file = capture::scan_directory((root / "root1.pdf").string());
    EXPECT_EQ(a_file.error(), "Path is not a directory: " + (root / "root1.pdf").string());
}

// Runs `scan` as an unprivileged user when the tests run as root (root reads every folder), in a
// child process; the parent gets the scan's error text, or none.
std::optional<std::string> error_of_scan_without_privileges(const fs::path& root) {
    // Shared by both ways of running: directly in this process, or in the child after it has given
    // up its privileges.
    auto scan_error = [&]() -> std::optional<std::string> {
        auto scan = capture::scan_directory(root.string());
        if (scan) return std::nullopt;
        return scan.error();
    };
    if (::geteuid() != 0) return scan_error();
    // The child has its own copy of memory after the fork, so the error text has to come back
    // through a pipe, while the exit status says whether there was one.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group is changed first, because after `setuid` the process would no longer be
        // allowed to change it. Exit codes tell the outcomes apart: 0 for no error, 1 for an error
        // text in the pipe, 2 for privileges not dropped, 3 for a failed write.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const auto error = scan_error();
        // The child leaves through `_exit` on each path, so it does not return into the test
        // framework or run the parent's exit handlers and flush its copied buffers a second time.
        if (error && ::write(pipe_fds[1], error->data(), error->size()) < 0) ::_exit(3);
        ::_exit(error ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    // Reads until the end of the pipe, which arrives only because the parent closed its own write
    // end above. Reading comes before waiting, so a child with a long text cannot block on a full
    // pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal or with code 2 or 3 says nothing about the scan, so this throws
    // instead of being taken for a result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        throw std::runtime_error("the unprivileged scan could not run");
    }
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return text;
}

TEST(BulkScan, ANestedFolderThatCannotBeListedEndsTheScan) {
    TempDir dir;
    write_file(dir.path() / "A" / "locked" / "x.pdf", "x");
    // Reachable for the unprivileged child; only the nested folder is closed.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path() / "A",
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // With no permission bits at all, listing this folder fails for an ordinary user, whereas its
    // parents stay readable and the scan gets as far as here.
    fs::permissions(dir.path() / "A" / "locked", fs::perms::none);
    const auto error = error_of_scan_without_privileges(dir.path());
    // Restored before the first assertion, since a failing ASSERT returns at once and would leave
    // a folder that cannot be listed or emptied.
    fs::permissions(dir.path() / "A" / "locked", fs::perms::owner_all);
    ASSERT_TRUE(error);
    // The text names the nested folder and not the scanned root, and the scan gives no partial
    // result: one unreadable folder ends all of it.
    EXPECT_EQ(*error, "Failed to read directory " + (dir.path() / "A" / "locked").string() +
                          ": Permission denied");
}

struct MatchCase {
    std::string folder;
    std::vector<Contact> contacts;
    // Empty means that no contact may match; `score` and `tier` are then not looked at.
    std::optional<std::string> id;
    std::uint32_t score = 0;
    std::string tier;
};

// The parameters put the type before the business name, the reverse of the fields in `Contact`,
// because most cases need no business name and can leave it to its default.
Contact person(std::string id, std::optional<std::string> first, std::optional<std::string> last,
               std::optional<std::string> type = std::string("individual"),
               std::optional<std::string> business = std::nullopt) {
    return Contact{std::move(id), std::move(first), std::move(last), std::move(business),
                   std::move(type)};
}

TEST(ContactMatching, TiersScoresAndTies) {
    const Contact john = person("john", "John", "Smith");
    // Either name order, "Smith, John" or "John Smith", is exact at 100. Differences in case or
    // white space alone give 95, also for a tab or a Unicode space. Anything further off is fuzzy
    // with a lower score, and "ab" against "cd" gives no match at all.
    const std::vector<MatchCase> cases = {
        {"Smith, John", {john}, "john", 100, "exact"},
        {"John Smith", {john}, "john", 100, "exact"},
        {"smith,   JOHN", {john}, "john", 95, "normalized"},
        {"  john\tsmith ", {john}, "john", 95, "normalized"},
        {"Jon Smith", {john}, "john", 81, "fuzzy"},
        {"j smith", {john}, "john", 62, "fuzzy"},
        {"abcdefghi", {person("a", "abcdexxxx", std::nullopt)}, "a", 50, "fuzzy"},
        {"ab", {person("a", "cd", std::nullopt)}, std::nullopt, 0, ""},
        // Equal fuzzy scores: the earlier contact stays.
        {"Jon Smith",
         {person("first", "John", "Smith"), person("second", "Jon", "Smitt")},
         "first",
         81,
         "fuzzy"},
        // The first normalised hit beats a later exact one.
        {"JOHN SMITH", {john, person("exact", "JOHN", "SMITH")}, "john", 95, "normalized"},
        // A company without a business name is never a candidate; an individual with only one is.
        {"John Smith",
         {person("co", "John", "Smith", std::string("company"))},
         std::nullopt,
         0,
         ""},
        {"Bluebird Bakery",
         {person("b", std::nullopt, std::nullopt, std::string("individual"),
                 std::string("Bluebird Bakery"))},
         "b",
         100,
         "exact"},
        {"Bluebird Bakery",
         {person("b", "Maya", "Lind", std::string("business"), std::string("Bluebird Bakery"))},
         "b",
         100,
         "exact"},
        // An empty first name: the match name is the last name, "Smith, " matches exactly.
        {"Smith, ", {person("s", std::string(""), "Smith")}, "s", 100, "exact"},
        {"John\u2003Smith", {john}, "john", 95, "normalized"},
        {"Anything", {}, std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        const auto candidates = capture::match_candidates(c.contacts);
        const auto match = capture::match_folder_to_contacts(c.folder, candidates);
        // Presence is asserted before the match is dereferenced, and an ASSERT ends the whole
        // test, so the cases after a failing one are not run.
        ASSERT_EQ(match.has_value(), c.id.has_value()) << c.folder;
        if (!match) continue;
        EXPECT_EQ(match->contact_id, *c.id) << c.folder;
        EXPECT_EQ(match->score, c.score) << c.folder;
        EXPECT_EQ(match->match_tier, c.tier) << c.folder;
    }
    // A contact without any type has to be treated as an individual: it is still a candidate, and
    // the match reports that type instead of an empty one.
    const std::vector<Contact> ann = {person("t", "Ann", "Lee", std::nullopt)};
    const auto untyped = capture::match_candidates(ann);
    const auto match = capture::match_folder_to_contacts("Ann Lee", untyped);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->contact_type, "individual");
    EXPECT_EQ(match->contact_name, "Ann Lee");
}

using BulkCommands = CaptureTest;

// Runs the three commands in the order the page uses them, scan, match and upload, each fed from
// the one before. Between them the tree is changed and the request extended, so that a vanished
// folder, a skipped one, an empty one and a file from outside all occur in a single run.
TEST_F(BulkCommands, ScanMatchAndUploadAFixtureTree) {
    const fs::path root = dir.path() / "bulk";
    write_file(root / "Jane Doe" / "one.pdf", "11");
    write_file(root / "Jane Doe" / "sub" / "two.txt", "222");
    write_file(root / "Jane Doe" / "sub" / "deep" / "three.pdf", "3333");
    write_file(root / "Bluebird Bakery" / "b1.pdf", "b");
    write_file(root / "Bluebird Bakery" / "x" / "b2.pdf", "bb");
    write_file(root / "Bluebird Bakery" / "x" / "b3.pdf", "bbb");
    write_file(root / "Gone" / "g.pdf", "g");
    // A folder without files adds nothing to the nine files counted below, but it still appears in
    // the plan and is later created.
    fs::create_directories(root / "Empty");
    write_file(root / "r1.pdf", "r1");
    write_file(root / "r2.pdf", "r22");

    auto scan = run("bulk_scan_directory", {{"path", root.string()}});
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ((*scan)["totalFiles"], 9);
    // The scan's answer goes through text and back, so the second command receives it as plain
    // JSON, the way an answer handed over by the page would arrive.
    auto plan = run("bulk_match_contacts", {{"scanResult", json::parse(scan->dump())}});
    ASSERT_TRUE(plan) << plan.error();
    std::map<std::string, json> matched;
    for (const auto& m : (*plan)["matches"]) matched[m["folderName"]] = m["matchResult"];
    EXPECT_EQ(matched["Jane Doe"]["contactId"], "contact-jane");
    EXPECT_EQ(matched["Jane Doe"]["matchTier"], "exact");
    EXPECT_EQ(matched["Bluebird Bakery"]["contactId"], "contact-bluebird");
    EXPECT_EQ(matched["Bluebird Bakery"]["contactType"], "business");
    // A folder that matches no contact stays in the plan with a null match; it is not dropped.
    EXPECT_TRUE(matched["Empty"].is_null());
    EXPECT_EQ((*plan)["contacts"].size(), 5u);

    // Removed after the scan listed it, so the path itself is acceptable and the failure comes
    // from listing the folder again during the upload.
    fs::remove_all(root / "Gone");
    const std::string outside = (dir.path() / "secret.txt").string();
    write_file(outside, "not for upload");
    json root_files = (*plan)["rootFiles"];
    // The page supplies the list of root files, so an entry the scan did not produce is added to
    // it. Its size of 14 is the length of the text written above and enters the totals below.
    root_files.push_back(
        {{"name", "secret.txt"}, {"path", outside}, {"size", 14}, {"mimeType", "text/plain"}});
    const json request = {
        {"assignments",
         {{{"folderName", "Jane Doe"},
           {"folderPath", (root / "Jane Doe").string()},
           {"contactId", "contact-jane"},
           {"contactType", "individual"},
           {"skip", false}},
          {{"folderName", "Bluebird Bakery"},
           {"folderPath", (root / "Bluebird Bakery").string()},
           {"contactId", "contact-bluebird"},
           {"contactType", "business"},
           {"skip", false},
           {"visibility", "client_visible"}},
          {{"folderName", "Skipped"}, {"folderPath", (root / "nowhere").string()}, {"skip", true}},
          {{"folderName", "Gone"}, {"folderPath", (root / "Gone").string()}, {"skip", false}},
          {{"folderName", "Empty"},
           {"folderPath", (root / "Empty").string()},
           {"contactId", nullptr},
           {"skip", false}}}},
        {"rootFiles", root_files},
        {"uploadRootFiles", true}};
    // Five assignments go in: two with files, one to be skipped although its path does not exist,
    // one whose folder is gone, and one without files or contact.
    auto result = run("bulk_execute_upload", {{"request", request}});
    ASSERT_TRUE(result) << result.error();
    // Eight uploads are 3 + 3 from the two folders and 2 from the root. The one failure is
    // secret.txt; the missing folder Gone shows up among the errors but not as a failed file, and
    // the skipped assignment leaves no trace.
    EXPECT_EQ((*result)["filesUploaded"], 8);
    EXPECT_EQ((*result)["filesFailed"], 1);
    // Jane Doe, Bluebird Bakery and Empty: a folder is created even if it has no files to receive.
    EXPECT_EQ((*result)["foldersCreated"], 3);
    const auto& errors = (*result)["errors"];
    // Folder errors come first, because the folders are listed before any file is sent.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["fileName"], "Gone");
    EXPECT_EQ(errors[0]["error"], "Path is not a directory: " + (root / "Gone").string());
    EXPECT_EQ(errors[1]["fileName"], "secret.txt");
    EXPECT_EQ(errors[1]["error"], "Not a file of the scanned folder: " + outside);

    // 1 first + 3 + 3 + 3 root files + 1 last.
    const auto progress = events("bulk_upload_progress");
    ASSERT_EQ(progress.size(), 11u);
    EXPECT_EQ(progress.front()["phase"], "uploading");
    EXPECT_TRUE(progress.front()["currentFolder"].is_null());
    // The total counts the files found by listing again plus the root files as requested: 3 + 3 +
    // 0 + 3 = 9. The refused file is part of it, and so are its 14 bytes in the 34 of the next
    // line.
    EXPECT_EQ(progress.front()["filesTotal"], 9);
    EXPECT_EQ(progress.front()["bytesTotal"], 2 + 3 + 4 + 1 + 2 + 3 + 2 + 3 + 14);
    EXPECT_TRUE(progress.front()["errors"].empty());
    EXPECT_EQ(progress[1]["currentFolder"], "Jane Doe");
    EXPECT_EQ(progress[1]["filesCompleted"], 0);
    // No file has been completed yet, but the error for Gone is already there, which shows that
    // all assignments are listed before the first upload.
    EXPECT_EQ(progress[1]["errors"].size(), 1u);
    // Event 0 is the opening one, 1 to 3 belong to Jane Doe and 4 to 6 to Bluebird Bakery, so 7 is
    // the first root file. Empty has no files and sends no event of its own.
    EXPECT_EQ(progress[7]["currentFolder"], "Root files");
    EXPECT_EQ(progress.back()["phase"], "complete");
    EXPECT_TRUE(progress.back()["currentFile"].is_null());
    // A failed file counts as completed, for its bytes as well, so the progress reaches its total
    // even when something went wrong.
    EXPECT_EQ(progress.back()["filesCompleted"], 9);
    EXPECT_EQ(progress.back()["bytesCompleted"], progress.front()["bytesTotal"]);

    const auto folders = bodies("POST", "/v2/desktop/folders");
    // The requests follow the order of the assignments. A business goes out as `companyId` and an
    // individual as `contactId`, a null contact leaves out both, and a missing visibility becomes
    // "internal".
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].dump(),
              R"({"contactId":"contact-jane","name":"Jane Doe","visibility":"internal"})");
    EXPECT_EQ(
        folders[1].dump(),
        R"({"companyId":"contact-bluebird","name":"Bluebird Bakery","visibility":"client_visible"})");
    EXPECT_EQ(folders[2].dump(), R"({"name":"Empty","visibility":"internal"})");
    std::size_t company_uploads = 0, root_uploads = 0;
    // The contact travels with each file as it does with its folder: business files carry
    // `companyId` and no `contactId`, while root files have neither a folder nor a contact.
    for (const auto& body : bodies("POST", "/v2/desktop/files/upload-url")) {
        if (body.contains("companyId")) {
            EXPECT_EQ(body["companyId"], "contact-bluebird");
            EXPECT_FALSE(body.contains("contactId"));
            ++company_uploads;
        }
        if (!body.contains("folderId")) {
            EXPECT_FALSE(body.contains("contactId"));
            ++root_uploads;
        }
    }
    EXPECT_EQ(company_uploads, 3u);
    // Only r1.pdf and r2.pdf. The file from outside was refused before an upload address was
    // requested for it.
    EXPECT_EQ(root_uploads, 2u);

    // The limit of 50 is well above the 3 + 8 rows expected, so the counts below are not cut
    // short. The refused file must not add an Upload row.
    auto activity = state->db->list_recent_activity(50);
    ASSERT_TRUE(activity);
    EXPECT_EQ(std::count_if(
                  activity->begin(), activity->end(),
                  [](const auto& row) { return row.operation == ChangeOperation::CreateFolder; }),
              3);
    EXPECT_EQ(
        std::count_if(activity->begin(), activity->end(),
                      [](const auto& row) { return row.operation == ChangeOperation::Upload; }),
        8);
}

TEST_F(BulkCommands, AFailedFolderCreationSkipsItsFilesAndAnEmptyRequestStillReports) {
    const fs::path root = dir.path() / "bulk";
    write_file(root / "Jane Doe" / "one.pdf", "11");
    write_file(root / "Jane Doe" / "two.pdf", "22");
    // The upload accepts only folders that a scan has listed, so this has to come first or the
    // assignment would be refused before the folder request is made.
    ASSERT_TRUE(run("bulk_scan_directory", {{"path", root.string()}}));
    service->add_fault(fault("POST", "/v2/desktop/folders", 404));
    const json request = {{"assignments",
                           {{{"folderName", "Jane Doe"},
                             {"folderPath", (root / "Jane Doe").string()},
                             {"contactId", "contact-jane"},
                             {"skip", false}}}},
                          {"rootFiles", json::array()},
                          {"uploadRootFiles", false}};
    auto result = run("bulk_execute_upload", {{"request", request}});
    ASSERT_TRUE(result) << result.error();
    // The two files were not tried, so they are not counted as failed; the errors list carries the
    // one folder failure instead.
    EXPECT_EQ((*result)["filesFailed"], 0);
    EXPECT_EQ((*result)["foldersCreated"], 0);
    // Pins the whole text as the page receives it, with the prefix standing twice.
    EXPECT_EQ((*result)["errors"][0]["error"],
              "Failed to create folder: Failed to create folder: Not found");
    auto progress = events("bulk_upload_progress");
    // Only the opening and the closing event: skipped files send none. They stay in the total but
    // are not completed, so this run ends at 0 of 2, unlike a failed single file, which does count
    // as completed.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress.back()["filesCompleted"], 0);
    EXPECT_EQ(progress.back()["filesTotal"], 2);

    // The recorded events add up over the runs of a test, so the events of the next run are found
    // by their offset from here.
    const std::size_t before = events("bulk_upload_progress").size();
    const json empty = {
        {"assignments", json::array()}, {"rootFiles", json::array()}, {"uploadRootFiles", false}};
    auto none = run("bulk_execute_upload", {{"request", empty}});
    ASSERT_TRUE(none);
    // Compares the complete answer, including the order of its keys and an empty `errors` list
    // that is written out and not omitted.
    EXPECT_EQ(none->dump(),
              R"({"filesUploaded":0,"filesFailed":0,"foldersCreated":0,"errors":[]})");
    progress = events("bulk_upload_progress");
    // Even with nothing to do the page gets an opening and a closing event, so it can rely on
    // "complete" to end its display.
    ASSERT_EQ(progress.size(), before + 2);
    EXPECT_EQ(progress[before]["filesTotal"], 0);
    EXPECT_EQ(progress[before + 1]["phase"], "complete");
}

// An assignment re-scans only a sub-folder the scan listed: a folder named by the page anywhere
// else is refused before it is listed, and nothing of it is created or uploaded.
TEST_F(BulkCommands, AnAssignmentOutsideTheScannedFolderIsRefused) {
    // `other` is a sibling of the scanned folder, so it can be reached by its own path, through
    // `..`, or through the link placed inside `root`.
    const fs::path root = dir.path() / "bulk";
    const fs::path other = dir.path() / "other";
    write_file(root / "Jane Doe" / "one.pdf", "11");
    write_file(other / "secret.txt", "not for upload");
    fs::create_directory_symlink(other, root / "link");
    ASSERT_TRUE(run("bulk_scan_directory", {{"path", root.string()}}));

    // Some of these paths begin with the scanned folder's own path, so a comparison of prefixes
    // would let them through. Each leads either to `other` or to the root itself, which was
    // scanned but is not one of its sub-folders.
    const std::vector<fs::path> refused = {
        other,                  // outside the scanned folder
        root / ".." / "other",  // a `..` escape
        root / "link",          // a link out of the folder
        root,                   // the scanned folder itself
        root / "Jane Doe" / ".." / ".." / "other",
    };
    json assignments = json::array();
    // Folder name and contact are valid in every entry, which leaves the path as the only reason
    // for a refusal.
    for (const auto& path : refused) {
        assignments.push_back({{"folderName", "Jane Doe"},
                               {"folderPath", path.string()},
                               {"contactId", "contact-jane"},
                               {"skip", false}});
    }
    const json request = {
        {"assignments", assignments}, {"rootFiles", json::array()}, {"uploadRootFiles", false}};
    auto result = run("bulk_execute_upload", {{"request", request}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["foldersCreated"], 0);
    EXPECT_EQ((*result)["filesUploaded"], 0);
    const auto& errors = (*result)["errors"];
    // One error per assignment, in the order of the request: a refusal does not stop the ones
    // after it from being examined.
    ASSERT_EQ(errors.size(), refused.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // The path is reported as the page sent it, with its `..` parts and links unresolved, so
        // the page can tell which assignment is meant.
        EXPECT_EQ(errors[i]["filePath"], refused[i].string());
        EXPECT_EQ(errors[i]["error"], "Not a folder of the scanned folder: " + refused[i].string());
    }
    // Neither secret.txt nor the files below the root were counted, which shows that the refusal
    // comes before any listing.
    EXPECT_EQ(events("bulk_upload_progress").front()["filesTotal"], 0);
    // No request reached the service, neither for a folder nor for an upload address.
    EXPECT_TRUE(bodies("POST", "/v2/desktop/folders").empty());
    EXPECT_TRUE(bodies("POST", "/v2/desktop/files/upload-url").empty());

    // The scan's own sub-folder, named as it listed it, still goes up.
    const json kept = {{"assignments",
                        {{{"folderName", "Jane Doe"},
                          {"folderPath", (root / "Jane Doe").string()},
                          {"contactId", "contact-jane"},
                          {"skip", false}}}},
                       {"rootFiles", json::array()},
                       {"uploadRootFiles", false}};
    // Runs against the same scan as the refused request, without scanning again: a refusal leaves
    // the list of accepted folders intact.
    auto uploaded = run("bulk_execute_upload", {{"request", kept}});
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ((*uploaded)["filesUploaded"], 1);
}

}  // namespace
}  // namespace quorvy::capture_test
