// The print folder over real inotify: which new files are announced, replacing and stopping
// the watcher, and the print commands with their deletion rules.
#include <gtest/gtest.h>

#include "capture_support.h"
#include "keyring/log_capture.h"
#include "platform/default_folders.h"

namespace quorvy::capture_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two kinds of waiting meet here. What inotify and the watcher's threads do takes real time and is
// polled with eventually(), while the confirmation delay passes only when a test advances
// print_clock.
class PrintTest : public CaptureTest {
  protected:
    std::vector<std::string> detected_names() const {
        std::vector<std::string> names;
        for (const auto& pdf : events("print_pdf_detected")) names.push_back(pdf["name"]);
        return names;
    }
    // Reads the recorded events afresh on each call, so it can serve as the condition of
    // eventually().
    bool announced(const std::string& name) const {
        const auto names = detected_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // Once a new file's confirmation waits (inotify saw it), lets its delay pass.
    void confirm_delay_passes() {
        // Time must move after the wait has begun, and await_waiting gives that order. A failed
        // assertion here leaves only this helper, not the calling test.
        ASSERT_TRUE(print_clock->await_waiting()) << "no confirmation waits";
        print_clock->advance(kConfirmDelay);
    }
};

TEST_F(PrintTest, OnlyNewNonEmptyPdfsDirectlyInTheFolderAreAnnounced) {
    // The program's own wait before a new file is looked at.
    state->print_watcher = std::make_shared<capture::PrintWatcherSlot>();
    ASSERT_TRUE(run("start_print_watcher"));
    ASSERT_TRUE(state->print_watcher->running());
    // Each file up to quick.pdf misses one condition: a lock-file name, another extension, no dot
    // before "pdf", a subfolder, no content, and a file that is gone before it is looked at.
    // Invoice.PDF meets them all, and its upper-case extension shows that case does not matter.
    write_file(print_dir() / ".~lock.pdf", "x");
    write_file(print_dir() / "notes.txt", "x");
    write_file(print_dir() / "pdf", "x");
    write_file(print_dir() / "sub" / "inner.pdf", "x");
    write_file(print_dir() / "empty.pdf", "");
    write_file(print_dir() / "quick.pdf", "x");
    fs::remove(print_dir() / "quick.pdf");
    const auto created = std::chrono::steady_clock::now();
    write_file(print_dir() / "Invoice.PDF", "%PDF-1.4 invoice");

    ASSERT_TRUE(eventually([&] { return announced("Invoice.PDF"); }, std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - created, std::chrono::seconds(1));
    // The confirmations go in the order the files came: those of the earlier files are over.
    EXPECT_EQ(detected_names(), std::vector<std::string>{"Invoice.PDF"});
    const auto pdf = events("print_pdf_detected").at(0);
    EXPECT_EQ(pdf["path"], (print_dir() / "Invoice.PDF").string());
    // "%PDF-1.4 invoice" is 8 + 1 + 7 = 16 bytes.
    EXPECT_EQ(pdf["size"], 16);
    const std::string at = pdf["detectedAt"];
    // The time is in UTC with a numeric offset; a trailing "Z" would fail here.
    EXPECT_EQ(at.substr(at.size() - 6), "+00:00");
}

TEST_F(PrintTest, EnablingTwiceReplacesTheWatcherAndDisablingStopsIt) {
    testing::LogCapture logs;
    ASSERT_TRUE(run("set_print_enabled", {{"enabled", true}}));
    EXPECT_EQ(run("get_print_enabled").value(), true);
    ASSERT_TRUE(run("set_print_enabled", {{"enabled", true}}));
    // The log line shows that the first watcher's loop is over before one.pdf is written, so a
    // second announcement could not be blamed on a watcher still shutting down.
    EXPECT_TRUE(eventually(
        [&] { return logs.contains(spdlog::level::info, "Print watcher event loop ended"); }));
    write_file(print_dir() / "one.pdf", "1");
    confirm_delay_passes();
    ASSERT_TRUE(eventually([&] { return announced("one.pdf"); }));
    EXPECT_EQ(detected_names().size(), 1u);  // one watcher, one announcement

    ASSERT_TRUE(run("set_print_enabled", {{"enabled", false}}));
    // The switch is stored as text, so the comparison is with "false" and not with a boolean.
    EXPECT_EQ(state->db->get_setting("print_enabled")->value(), "false");
    EXPECT_FALSE(state->print_watcher->running());
    write_file(print_dir() / "two.pdf", "2");
    // No confirmation is left to wait for it.
    EXPECT_EQ(print_clock->waiting(), 0u);
    // Twice the delay: a confirmation that had outlived the watcher would be due by now.
    print_clock->advance(2 * kConfirmDelay);
    EXPECT_FALSE(announced("two.pdf"));
}

TEST_F(PrintTest, StoppingTheWatcherEndsTheConfirmationsStillWaiting) {
    // The test keeps the receiver and moves the only sender into the watcher, so a closed channel
    // proves that the watcher's side has let go of it.
    auto [sender, receiver] =
        make_bounded_channel<capture::DetectedPdf>(capture::kDetectedPdfSlots);
    // An hour on a clock that nobody advances never passes. stop() therefore has to break off the
    // wait; if it sat the delay out, the test would hang.
    auto options = confirm_after(std::chrono::hours(1));
    options.clock = print_clock;
    auto watcher = capture::print_watcher_start(print_dir().string(), std::move(sender), options);
    ASSERT_TRUE(watcher);
    write_file(print_dir() / "late.pdf", "%PDF");
    ASSERT_TRUE(print_clock->await_waiting()) << "the confirmation never waited";
    watcher->stop();
    // The confirmation's sender went with the joined thread: nothing can arrive any more.
    EXPECT_TRUE(receiver.is_closed());
    EXPECT_FALSE(receiver.try_recv());
}

TEST_F(PrintTest, ANewFolderTakesEffectAtOnceOnlyWhenAWatcherRuns) {
    const fs::path second = dir.path() / "second" / "nested";
    // With no watcher running, the command creates the missing folders, nested ones included, and
    // stores the path, but starts nothing.
    ASSERT_TRUE(run("set_print_folder", {{"path", second.string()}}));
    EXPECT_TRUE(fs::is_directory(second));
    EXPECT_EQ(run("get_print_folder").value(), second.string());
    EXPECT_FALSE(state->print_watcher->running());

    ASSERT_TRUE(run("start_print_watcher"));
    const fs::path third = dir.path() / "third";
    ASSERT_TRUE(run("set_print_folder", {{"path", third.string()}}));
    EXPECT_EQ(state->print_watcher->watched_folder(), third.string());
    // Only the file in the third folder may raise a confirmation. That nothing waits after the
    // announcement shows old.pdf was ignored and is not merely late.
    write_file(second / "old.pdf", "o");
    write_file(third / "new.pdf", "n");
    confirm_delay_passes();
    ASSERT_TRUE(eventually([&] { return announced("new.pdf"); }));
    EXPECT_EQ(print_clock->waiting(), 0u);  // nothing else waits for confirmation
    EXPECT_FALSE(announced("old.pdf"));

    // SetUp stored a folder for every test; once the setting is gone, the command answers the
    // platform's default.
    ASSERT_TRUE(state->db->delete_setting("print_folder_path"));
    EXPECT_EQ(run("get_print_folder").value(), platform::default_print_folder());
}

TEST_F(PrintTest, TheStartUpWatcherForwardsWhatItFinds) {
    testing::LogCapture logs;
    // Called directly and not through a command. The watcher may not be up when this returns, so
    // running() is polled before the first file is written.
    state->print_watcher->autostart(state->db, desktop.events(), std::chrono::milliseconds(0));
    ASSERT_TRUE(eventually([&] { return state->print_watcher->running(); }));
    write_file(print_dir() / "early.pdf", "e");
    confirm_delay_passes();
    ASSERT_TRUE(eventually([&] { return announced("early.pdf"); }));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Auto-start: Detected PDF: early.pdf"));
}

TEST_F(PrintTest, UploadRoutesByContactTypeAndDeletesOnlyUploadedPrintFolderFiles) {
    // The option stays on for the whole test, so a file that survives below was kept for another
    // reason.
    ASSERT_TRUE(state->db->set_setting("print_delete_after_upload", "true"));
    const fs::path pdf = print_dir() / "Invoice.pdf";
    write_file(pdf, "%PDF invoice");
    const json business = {{"filePath", pdf.string()},
                           {"fileName", "Invoice.pdf"},
                           {"contactId", "contact-bluebird"},
                           {"contactType", "business"}};

    // The fault applies to one PUT of whatever path, so the same request sent again goes through.
    service->add_fault(fault("PUT", "*", 403));
    EXPECT_EQ(run("print_upload_file", {{"request", business}}).error(),
              "S3 upload failed with status: 403 Forbidden");
    // A failed upload must leave the file and send no completion event, or the document would be
    // lost and the page told otherwise.
    EXPECT_TRUE(fs::exists(pdf));
    EXPECT_TRUE(events("print_upload_complete").empty());

    auto uploaded = run("print_upload_file", {{"request", business}});
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ((*uploaded)["success"], true);
    EXPECT_FALSE(fs::exists(pdf));
    const auto complete = events("print_upload_complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["fileName"], "Invoice.pdf");
    EXPECT_EQ(complete[0]["fileId"], (*uploaded)["fileId"]);
    // The failed attempt had asked for an upload URL as well, so back() picks the request of the
    // successful one.
    auto asked = bodies("POST", "/v2/desktop/files/upload-url");
    EXPECT_EQ(asked.back()["companyId"], "contact-bluebird");
    EXPECT_EQ(asked.back()["mimeType"], "application/pdf");

    // Named by the page but outside the print folder: uploaded, never deleted.
    const fs::path elsewhere = dir.path() / "elsewhere.pdf";
    write_file(elsewhere, "%PDF elsewhere");
    // A null contact type is accepted and treated like an individual: the id goes out as
    // contactId, and companyId is absent, not null.
    const json individual = {{"filePath", elsewhere.string()},
                             {"fileName", "elsewhere.pdf"},
                             {"contactId", "contact-jane"},
                             {"contactType", nullptr}};
    ASSERT_TRUE(run("print_upload_file", {{"request", individual}}));
    EXPECT_TRUE(fs::exists(elsewhere));
    asked = bodies("POST", "/v2/desktop/files/upload-url");
    EXPECT_EQ(asked.back()["contactId"], "contact-jane");
    EXPECT_FALSE(asked.back().contains("companyId"));
    // A link in the print folder is not the file it points to: never read, never deleted.
    fs::create_symlink(elsewhere, print_dir() / "link.pdf");
    const json linked = {{"filePath", (print_dir() / "link.pdf").string()},
                         {"fileName", "link.pdf"}};
    EXPECT_EQ(run("print_upload_file", {{"request", linked}}).error(),
              "Failed to read file link.pdf: is a symbolic link");
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::is_symlink(print_dir() / "link.pdf"));

    EXPECT_EQ(run("print_upload_file",
                  {{"request", {{"filePath", "/nope.pdf"}, {"fileName", "nope.pdf"}}}})
                  .error(),
              "Failed to read file metadata: No such file or directory");
    // A missing field is refused while the arguments are parsed, before any file is looked at; the
    // request above was well formed and failed on the file itself.
    EXPECT_EQ(run("print_upload_file", {{"request", {{"fileName", "x.pdf"}}}}).error(),
              "invalid args `request` for command `print_upload_file`: missing field `filePath`");
}

// A dismissed file is deleted only if it was uploaded and print_delete_after_upload is on. The
// steps below turn one condition on at a time.
TEST_F(PrintTest, DismissNeverDeletesAPdfThatWasNotUploaded) {
    const fs::path kept = print_dir() / "kept.pdf";
    const fs::path uploaded = print_dir() / "uploaded.pdf";
    write_file(kept, "%PDF kept");
    write_file(uploaded, "%PDF uploaded");
    ASSERT_TRUE(
        run("print_upload_file",
            {{"request", {{"filePath", uploaded.string()}, {"fileName", "uploaded.pdf"}}}}));
    EXPECT_TRUE(fs::exists(uploaded));  // print_delete_after_upload is off

    EXPECT_EQ(run("print_dismiss_file", {{"path", uploaded.string()}}).value(), nullptr);
    EXPECT_TRUE(fs::exists(uploaded));
    // Switched on after the upload: the setting that counts is the one in force at the dismissal.
    ASSERT_TRUE(state->db->set_setting("print_delete_after_upload", "true"));
    EXPECT_EQ(run("print_dismiss_file", {{"path", kept.string()}}).value(), nullptr);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(run("print_dismiss_file", {{"path", uploaded.string()}}).value(), nullptr);
    EXPECT_FALSE(fs::exists(uploaded));
    // Dismissing a file that is already gone succeeds, so a repeated click is no error.
    EXPECT_EQ(run("print_dismiss_file", {{"path", uploaded.string()}}).value(), nullptr);
}

}  // namespace
}  // namespace quorvy::capture_test
