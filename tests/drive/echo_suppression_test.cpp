// The echo-suppression registry with a clock the test moves.
#include "sync/local/echo_registry.h"

#include <gtest/gtest.h>

namespace quorvy {
namespace {

using namespace std::chrono_literals;

class EchoSuppressionTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    EchoSuppressionRegistry registry_{clock_};
};

TEST_F(EchoSuppressionTest, GraceAfterReleaseThenExpiry) {
    registry_.suppress_path("General\\a.pdf");
    registry_.release_path("General\\a.pdf");
    clock_->advance(1900ms);
    EXPECT_TRUE(registry_.is_path_suppressed("General\\a.pdf"));
    clock_->advance(200ms);
    EXPECT_FALSE(registry_.is_path_suppressed("General\\a.pdf"));
    EXPECT_EQ(registry_.entry_count(), 0u);  // purged by the query
}

TEST_F(EchoSuppressionTest, NestedSuppressionsHoldUntilTheLastRelease) {
    registry_.suppress_path("a.pdf");
    registry_.suppress_path("a.pdf");
    registry_.release_path("a.pdf");
    clock_->advance(1h);
    EXPECT_TRUE(registry_.is_path_suppressed("a.pdf"));
    registry_.release_path("a.pdf");
    clock_->advance(1s);
    EXPECT_TRUE(registry_.is_path_suppressed("a.pdf"));
    clock_->advance(1500ms);
    EXPECT_FALSE(registry_.is_path_suppressed("a.pdf"));
}

TEST_F(EchoSuppressionTest, ReleaseWithoutSuppressAndExtraReleases) {
    registry_.release_path("x");
    EXPECT_EQ(registry_.entry_count(), 0u);
    EXPECT_FALSE(registry_.is_path_suppressed("x"));
    registry_.suppress_path("y");
    registry_.release_path("y");
    clock_->advance(1s);
    registry_.release_path("y");  // count stays 0; this release restarts the grace
    clock_->advance(1500ms);
    EXPECT_TRUE(registry_.is_path_suppressed("y"));
    clock_->advance(600ms);
    EXPECT_FALSE(registry_.is_path_suppressed("y"));
    registry_.suppress_path("");
    EXPECT_FALSE(registry_.is_path_suppressed(""));
}

TEST_F(EchoSuppressionTest, KeysIgnoreCaseAndSeparators) {
    registry_.suppress_path("Contacts/JANE/Ärger.pdf");
    EXPECT_TRUE(registry_.is_path_suppressed("contacts\\jane\\ärger.pdf"));
    EXPECT_EQ(registry_.entry_count(), 1u);
}

TEST_F(EchoSuppressionTest, ASuppressedFolderCoversItsContentsWhileItHolds) {
    registry_.suppress_path("Contacts\\Jane");
    EXPECT_TRUE(registry_.is_path_suppressed("Contacts\\Jane\\Sub\\a.pdf"));
    EXPECT_FALSE(registry_.is_path_suppressed("Contacts\\Janet\\a.pdf"));
    EXPECT_FALSE(registry_.is_path_suppressed("Contacts"));
    registry_.release_path("Contacts\\Jane");
    clock_->advance(2500ms);
    EXPECT_FALSE(registry_.is_path_suppressed("Contacts\\Jane\\Sub\\a.pdf"));
}

TEST_F(EchoSuppressionTest, RebuildWindowCoversEveryPathUntilQuiet) {
    clock_->advance(20s);  // past the window's creation instant
    EXPECT_FALSE(registry_.is_path_suppressed("never"));
    registry_.begin_global_window();
    registry_.begin_global_window();
    EXPECT_TRUE(registry_.is_path_suppressed("never"));
    registry_.end_global_window();
    clock_->advance(1h);
    EXPECT_TRUE(registry_.is_path_suppressed("never"));  // the second build still runs
    registry_.end_global_window();
    clock_->advance(9s);
    EXPECT_TRUE(registry_.is_path_suppressed("never"));
    clock_->advance(2s);
    EXPECT_FALSE(registry_.is_path_suppressed("never"));
    registry_.end_global_window();  // never below zero
    EXPECT_EQ(registry_.global_window().active_builds, 0u);
}

// A snapshot judges events a watcher lost while it was behind: it holds what is suppressed now,
// with the folders' contents, and what stopped being suppressed within the lookback (30 s).
TEST_F(EchoSuppressionTest, ASnapshotHoldsWhatEndedWithinTheLookback) {
    clock_->advance(20s);  // past the window's creation instant
    registry_.suppress_path("General\\Fetched");
    registry_.suppress_path("General\\a.pdf");
    registry_.release_path("General\\a.pdf");
    clock_->advance(10s);
    EXPECT_FALSE(registry_.is_path_suppressed("General\\a.pdf"));  // its grace is over
    auto snapshot = registry_.snapshot();
    EXPECT_FALSE(snapshot.everything);
    EXPECT_TRUE(snapshot.covers("general/A.pdf"));
    EXPECT_TRUE(snapshot.covers("General\\Fetched\\letter.txt"));
    EXPECT_FALSE(snapshot.covers("General\\b.pdf"));
    clock_->advance(23s);  // its grace ended 31 s ago
    snapshot = registry_.snapshot();
    EXPECT_FALSE(snapshot.covers("General\\a.pdf"));
    EXPECT_TRUE(snapshot.covers("General\\Fetched\\letter.txt"));  // still open
    registry_.begin_global_window();
    EXPECT_TRUE(registry_.snapshot().everything);
}

}  // namespace
}  // namespace quorvy
