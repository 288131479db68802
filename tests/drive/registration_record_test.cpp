// The registration record the FUSE backend keeps on a sync root: what register writes, what
// unregister takes away, and what a start and a stop of the drive leave there.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "drive/drive_fixture.h"

namespace quorvy::drive_test {
namespace {

namespace cf = cloud_files;

constexpr const char* kRecordName = "user.quorvy.syncroot";

// The record on `folder`, or the errno of the failed read.
Result<std::string, int> read_record(const fs::path& folder) {
    const auto size = ::getxattr(folder.c_str(), kRecordName, nullptr, 0);
    if (size < 0) return make_unexpected(errno);
    std::string text(static_cast<std::size_t>(size), '\0');
    const auto read = ::getxattr(folder.c_str(), kRecordName, text.data(), text.size());
    if (read < 0) return make_unexpected(errno);
    text.resize(static_cast<std::size_t>(read));
    return text;
}

void expect_record(const fs::path& folder, const cf::SyncRootRegistration& want) {
    const auto text = read_record(folder);
    ASSERT_TRUE(text) << std::strerror(text.error());
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_TRUE(record.is_object()) << *text;
    const nlohmann::json expected = {
        {"id", want.id},
        {"displayName", want.display_name},
        {"providerName", want.provider_name},
        {"providerVersion", want.provider_version},
        {"providerId", want.provider_id},
        {"icon", want.icon.string()},
    };
    EXPECT_EQ(record, expected) << *text;
}

TEST(RegistrationRecord, RegisterWritesTheValuesAndUnregisterTakesThemAway) {
    TempDir tmp;
    const auto root = tmp.path() / "Quorvy Drive";
    fs::create_directories(root);
    if (::setxattr(root.c_str(), "user.quorvy.probe", "1", 1, 0) != 0) {
        if (errno == ENOTSUP) {
            GTEST_SKIP() << "user extended attributes are not supported in " << tmp.path();
        }
        FAIL() << "setxattr: " << std::strerror(errno);
    }
    ::removexattr(root.c_str(), "user.quorvy.probe");

    auto backend = cf::make_fuse_cloud_files();
    cf::SyncRootRegistration registration{root,
                                          "Quorvy!Default!Account",
                                          "Quorvy Drive",
                                          "Quorvy",
                                          "1.0",
                                          "{3F29A6B4-0000-4000-8000-000000000001}",
                                          tmp.path() / "data" / "QuorvyDrive.ico"};
    ASSERT_TRUE(backend->register_sync_root(registration, cf::RegisterMode::Update));
    expect_record(root, registration);

    // Registering again replaces the record, as the filter-only registration after a failed
    // branded one does (no display name, no icon).
    registration.display_name.clear();
    registration.icon.clear();
    registration.provider_version = "1.1 \"beta\"";
    ASSERT_TRUE(backend->register_sync_root(registration, cf::RegisterMode::Fresh));
    expect_record(root, registration);

    ASSERT_TRUE(backend->unregister_sync_root(root));
    const auto gone = read_record(root);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), ENODATA);
    EXPECT_TRUE(fs::is_directory(root));
    const auto again = backend->unregister_sync_root(root);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), cf::CloudFilesError::Kind::NotFound);

    // A folder that does not exist is neither registered nor created.
    registration.root = tmp.path() / "missing";
    const auto missing = backend->register_sync_root(registration, cf::RegisterMode::Update);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), cf::CloudFilesError::Kind::NotFound);
    EXPECT_FALSE(fs::exists(registration.root));
}

// Read through the mount while connected, and from the folder itself after the stop.
TEST_F(MountedDrive, TheDriveCarriesItsRegistrationUntilStopped) {
    const CloudFilterSettings defaults;
    expect_record(drive_, {drive_, defaults.sync_root_id, defaults.display_name,
                           defaults.provider_name, defaults.provider_version,
                           defaults.provider_id, tmp_.path() / "data" / "QuorvyDrive.ico"});
    filter_->stop_sync_root(drive_);
    ASSERT_FALSE(is_mount_point(drive_));
    const auto gone = read_record(drive_);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), ENODATA);
}

}  // namespace
}  // namespace quorvy::drive_test
