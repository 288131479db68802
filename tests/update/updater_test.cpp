// The updater against the dev service's update server: what is offered, what is installed, and
// that nothing is installed without a valid signature.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/update/minisign.h"
#include "services/update/updater.h"
#include "services/update/version.h"
#include "test_support/dev_service_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "update/test_signer.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;
using dev_service::DevService;
using dev_service::PublishedUpdate;
using nlohmann::json;
using testing::base64;
using testing::TestSigner;

using test::read_file;
using test::write_file;

// The fault is spent after a single request. The failure test below relies on that, because it
// checks the same manifest address again and expects success.
dev_service::FaultRule fault(const std::string& path, int status) {
    return test::status_fault("GET", path, status, 1);
}

// Repeatable contents that are not uniform: the bytes start 7, 138, 18 and the pattern repeats
// only after 251 bytes. Pieces that are lost or swapped during a download therefore show up when
// the whole file is compared.
std::string package_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

class UpdaterTest : public ::testing::Test {
  protected:
    // Each test gets its own service and an executable "old program" to replace. The tests that
    // expect a refusal later look for exactly this text to prove that the program was left alone.
    void SetUp() override {
        ASSERT_TRUE(test::start_dev_service(service, test::sample_data()));
        program = dir / "quorvy-desktop";
        write_file(program, "old program");
        ::chmod(program.c_str(), 0755);
    }

    // The signature file, which already holds base64 lines, is encoded once more as a whole so
    // that its line breaks fit into one JSON string. Only the linux-x86_64 platform is listed, and
    // its address points back at the dev service.
    json manifest(const std::string& version, const std::string& signature_file) {
        return {{"version", version},
                {"notes", "## New\n- faster"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms",
                 {{"linux-x86_64",
                   {{"url", service->origin() + "/updates/package"},
                    {"signature", base64(signature_file)}}}}}};
    }

    void publish(const std::string& version, const std::string& package,
                 const std::string& signature_file) {
        service->publish_update(PublishedUpdate{manifest(version, signature_file), package});
    }

    // The running version defaults to 0.1.0, so a published 0.2.0 counts as an update. Each call
    // gives a new updater that has not checked yet, and install() acts on what check() found on
    // that same object.
    Updater updater(const std::string& public_key, const std::string& running = "0.1.0") {
        return Updater({service->origin() + "/updates/latest.json", public_key}, running, program);
    }

    // Files beside the program other than the program itself (left-over downloads).
    std::vector<std::string> leftovers() {
        // Relies on the directory holding nothing but the program at the start, so any other name
        // must have been put there by an install.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path() != program) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::unique_ptr<DevService> service;
    TempDir temp;
    // Initialised from temp, so it has to be declared after it: members are initialised in
    // declaration order.
    fs::path dir = temp.path();
    fs::path program;
    TestSigner signer;
};

TEST(ReleaseVersionTest, OffersOnlyStrictlyNewerVersions) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    // Number parts compare as numbers, so 0.10.0 beats 0.9.0 and rc.10 beats rc.2, where a text
    // comparison would say the opposite. A release outranks its own pre-releases, build metadata
    // adds nothing, and a leading "v" is accepted. Text that is not a full version, such as "1.0"
    // or "01.0.0", is never newer, even though its numbers look higher than the running 0.1.0.
    for (const Case& c : std::initializer_list<Case>{
             {"0.2.0", "0.1.0", true},
             {"0.1.0", "0.1.0", false},
             {"0.0.9", "0.1.0", false},
             {"v1.0.0", "0.9.9", true},
             {"0.10.0", "0.9.0", true},
             {"1.0.0", "1.0.0-rc.1", true},
             {"1.0.0-rc.2", "1.0.0-rc.10", false},
             {"1.0.0-rc.10", "1.0.0-rc.2", true},
             {"1.0.0-beta", "1.0.0-alpha", true},
             {"1.0.0+build.5", "1.0.0", false},
             {"1.0", "0.1.0", false},
             {"01.0.0", "0.1.0", false},
             {"garbage", "0.1.0", false},
         }) {
        EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer)
            << c.offered << " vs " << c.running;
    }
}

TEST_F(UpdaterTest, OffersANewerVersionAndInstallsItWithProgress) {
    // 300 KiB, or 307200 bytes, gives the download enough data for the progress sum below to mean
    // something.
    const std::string package = package_bytes(300 * 1024);
    publish("0.2.0", package, signer.sign(package));
    Updater u = updater(signer.public_key_file());

    auto found = u.check();
    ASSERT_TRUE(found) << found.error();
    // Two layers are checked: the outer result says whether the check itself worked, and the inner
    // optional says whether there is something to offer.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->notes, "## New\n- faster");
    EXPECT_EQ((*found)->date, "2026-12-01T00:00:00Z");

    std::vector<UpdateDownloadEvent> events;
    auto installed = u.install([&](const UpdateDownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program), package);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The file mode is part of the contract: a replacement without the execute bits would hold the
    // right bytes and still not start.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(leftovers().empty());

    // The smallest valid sequence is Started, one Progress and Finished. Stopping here on fewer
    // events also keeps front() and back() from being called on an empty vector.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, UpdateDownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, package.size());
    EXPECT_EQ(events.back().kind, UpdateDownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    // Visits everything between the first and last event. How the download is split is left open;
    // only the total matters, which must come to 307200 bytes, so chunk_length is the size of one
    // piece and not a running total.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, UpdateDownloadEvent::Kind::Progress);
        sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, package.size());
}

TEST_F(UpdaterTest, AcceptsSignaturesOverTheWholeFileAndTheBareKeyLine) {
    const std::string package = package_bytes(5000);
    // Covers the two less usual forms together: a signature made directly over the bytes, and a
    // key given without its comment line.
    publish("0.2.0", package, signer.sign(package, /*prehashed=*/false));
    Updater u = updater(signer.public_key_line());
    ASSERT_TRUE(u.check());
    auto installed = u.install([](const UpdateDownloadEvent&) {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program), package);
}

TEST_F(UpdaterTest, OffersNothingForTheSameOrAnOlderVersionOrNoRelease) {
    const std::string package = package_bytes(100);
    // One version equal to the running 0.1.0 and one below it. Both are properly signed, so the
    // version alone is the reason for offering nothing.
    for (const char* version : {"0.1.0", "0.0.9"}) {
        publish(version, package, signer.sign(package));
        Updater u = updater(signer.public_key_file());
        auto found = u.check();
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(found->has_value()) << version;
        // A check that found nothing leaves nothing to install, so this fails with its own message
        // and does not fall back to the package that the server still has.
        EXPECT_EQ(u.install([](const UpdateDownloadEvent&) {}).error(), "No update to install");
    }
    // With no release published the check still succeeds and gives an empty offer. Having no
    // release is a normal answer, not a server failure.
    service->publish_update(std::nullopt);
    auto none = updater(signer.public_key_file()).check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(read_file(program), "old program");
}

// Every way a package can fail its check leaves the program as it was and nothing beside it.
TEST_F(UpdaterTest, InstallsNothingWithoutAValidSignature) {
    const std::string package = package_bytes(64 * 1024);
    // Has its own random key id as well as its own key pair, which is what lets the updater report
    // "another key" instead of a plain verification failure.
    const TestSigner other;
    std::string flipped = package;
    // Byte 1000 goes from 236 to 237. The length stays the same, so only the signature can reveal
    // the change.
    flipped[1000] ^= 0x01;
    std::string tampered_comment = signer.sign(package);
    // Both texts are 19 characters long, so the layout of the file is kept. The signature over the
    // package still holds here; only the second signature, which covers the trusted comment, can
    // catch the edit.
    tampered_comment.replace(tampered_comment.find("file:quorvy-desktop"), 19,
                             "file:something-else");

    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        std::string key;
        std::string error;
    };
    // The expected messages separate three stages: text that cannot be parsed as a signature, a
    // signature whose key is not the configured one, and a matching key whose signature does not
    // fit. The key mismatch is tried from both sides, once with a foreign signature and once with
    // a foreign configured key.
    const std::vector<Case> cases{
        {"signed by another key", package, other.sign(package), signer.public_key_file(),
         "Update signed with another key"},
        {"other key configured", package, signer.sign(package), other.public_key_file(),
         "Update signed with another key"},
        {"one bit changed", flipped, signer.sign(package), signer.public_key_file(),
         "Signature verification failed"},
        {"truncated package", package.substr(0, package.size() - 1), signer.sign(package),
         signer.public_key_file(), "Signature verification failed"},
        {"trusted comment changed", package, tampered_comment, signer.public_key_file(),
         "Signature verification failed"},
        {"not a signature", package, "hello", signer.public_key_file(), "Invalid update signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("0.2.0", c.served, c.signature);
        Updater u = updater(c.key);
        auto found = u.check();
        // The offer must appear even for a bad signature, because the signature is judged during
        // install(). A failure here would mean that the case never reached the code it is meant to
        // test.
        ASSERT_TRUE(found && found->has_value());
        auto installed = u.install([](const UpdateDownloadEvent&) {});
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(read_file(program), "old program");
        // Checked inside the loop because all cases share one directory: a file left by one case
        // would otherwise be blamed on a later one.
        EXPECT_TRUE(leftovers().empty());
    }
}

// The version is bound to the signature: a validly signed older package offered under a newer
// version in the manifest (a rollback) is refused, as is a signature that names no version.
TEST_F(UpdaterTest, InstallsOnlyTheVersionItsSignatureVouchesFor) {
    const std::string package = package_bytes(4096);
    struct Case {
        const char* name;
        std::string offered;
        std::string signature;
        std::string error;
    };
    // Every signature here is genuine and fits the package, so verification alone would pass. The
    // refusal comes from comparing the version in the trusted comment with the one in the
    // manifest. Two version fields count as none, even when one of them is the offered 0.2.0, so
    // there is no choice of which to believe.
    const std::vector<Case> cases{
        {"older release offered as newer", "0.2.0", signer.sign(package, true, "0.0.9"),
         "The update's signature is for version 0.0.9, not 0.2.0"},
        {"signed as the running version", "0.2.0", signer.sign(package, true, "0.1.0"),
         "The update's signature is for version 0.1.0, not 0.2.0"},
        {"no version in the signature", "0.2.0",
         signer.sign_with_comment(package, "timestamp:1765000000\tfile:quorvy-desktop"),
         "The update's signature names no version"},
        {"two versions in the signature", "0.2.0",
         signer.sign_with_comment(package, "version:0.2.0 version:0.0.9"),
         "The update's signature names no version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.offered, package, c.signature);
        Updater u = updater(signer.public_key_file());
        auto found = u.check();
        ASSERT_TRUE(found && found->has_value());
        auto installed = u.install([](const UpdateDownloadEvent&) {});
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(read_file(program), "old program");
        EXPECT_TRUE(leftovers().empty());
    }
    // The signed version is compared as a version, so "v0.2.0" vouches for "0.2.0".
    publish("0.2.0", package, signer.sign(package, true, "v0.2.0"));
    // The accepted case runs last because it replaces the program, and the loop above needs "old
    // program" to be still in place.
    Updater u = updater(signer.public_key_file());
    ASSERT_TRUE(u.check());
    auto installed = u.install([](const UpdateDownloadEvent&) {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program), package);
}

// A package larger than the cap is cut off while it downloads and nothing is installed.
TEST_F(UpdaterTest, APackageOverTheSizeCapIsRefused) {
    const std::string package = package_bytes(256 * 1024);
    publish("0.2.0", package, signer.sign(package));
    // Built directly, not through the helper, to pass a limit of 100 * 1024 = 102400 bytes. The
    // package has 262144 bytes and is correctly signed, so its size is the only ground for
    // refusal.
    Updater u({service->origin() + "/updates/latest.json", signer.public_key_file()}, "0.1.0",
              program, Updater::default_http_options(), UpdateDownloadLimits{100 * 1024});
    ASSERT_TRUE(u.check());
    auto installed = u.install([](const UpdateDownloadEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "Failed to download the update: the package is larger than 102400 bytes");
    EXPECT_EQ(read_file(program), "old program");
    EXPECT_TRUE(leftovers().empty());
}

// Found by fuzzing: an empty base64 line handed the decoder a null buffer (undefined behaviour,
// caught by the sanitizer build). Empty and blank texts are refused like any bad text.
TEST(Minisign, EmptyLinesAreRefusedWithoutDecodingNothing) {
    // The last two texts have the right comment lines but nothing where the base64 belongs; the
    // fifth also leaves the second signature empty. Each text goes through both parsers, since
    // both have to cope with a blank line.
    for (const std::string text : {"", "\n", "\n\x0b\n", "untrusted comment: k\n\n",
                                   "untrusted comment: s\n\ntrusted comment: t\n\n"}) {
        EXPECT_FALSE(parse_minisign_public_key(text)) << text;
        EXPECT_FALSE(parse_minisign_signature(text)) << text;
    }
}

TEST(SignedVersion, ReadsTheVersionFieldOfTheTrustedComment) {
    struct Case {
        const char* comment;
        std::optional<std::string> version;
    };
    // Fields may be separated by a tab or a space, and the name must match from the start of a
    // field, so "myversion:" does not count. An empty value gives no version. A repeated field
    // gives none either, even when both values are the same.
    for (const Case& c : std::vector<Case>{
             {"timestamp:1\tfile:x\tversion:1.2.3", "1.2.3"},
             {"version:1.2.3-rc.1 file:x", "1.2.3-rc.1"},
             {"timestamp:1\tfile:x", std::nullopt},
             {"version:", std::nullopt},
             {"myversion:1.0.0", std::nullopt},
             {"version:1.0.0\tversion:1.0.0", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
    }
}

TEST_F(UpdaterTest, OffersNothingWithoutAUsablePublicKey) {
    const std::string package = package_bytes(100);
    publish("0.2.0", package, signer.sign(package));
    // Dropping four base64 characters removes exactly three bytes, the "Ed" tag and the first byte
    // of the key id. The rest is still valid base64, but of 39 bytes instead of 42, so this case
    // tests the check on the decoded content and not the decoder.
    for (const std::string& key :
         {std::string(), std::string("not a key"), signer.public_key_line().substr(4)}) {
        auto found = updater(key).check();
        // The key problem is reported by check() already, before the user is offered an update
        // that could never be verified.
        ASSERT_FALSE(found) << key;
        EXPECT_EQ(found.error(), "No valid update public key is configured");
    }
    EXPECT_EQ(read_file(program), "old program");
}

TEST_F(UpdaterTest, ReportsServerAndManifestFailures) {
    const std::string package = package_bytes(100);
    publish("0.2.0", package, signer.sign(package));
    service->add_fault(fault("/updates/latest.json", 503));
    auto failed = updater(signer.public_key_file()).check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to check for updates: 503 Service Unavailable");

    Updater u = updater(signer.public_key_file());
    ASSERT_TRUE(u.check());
    // Added only after the check has succeeded, so the failure hits the package download and the
    // message must name that step.
    service->add_fault(fault("/updates/package", 404));
    auto missing = u.install([](const UpdateDownloadEvent&) {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to download the update: 404 Not Found");
    EXPECT_EQ(read_file(program), "old program");
    EXPECT_TRUE(leftovers().empty());

    json no_platform = manifest("0.2.0", signer.sign(package));
    // Moves the otherwise valid entry to another platform's key. The manifest still parses and its
    // version is newer, which leaves the missing platform as the only reason for the error.
    no_platform["platforms"] = {{"windows-x86_64", no_platform["platforms"]["linux-x86_64"]}};
    service->publish_update(PublishedUpdate{no_platform, package});
    auto other = updater(signer.public_key_file()).check();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "No update for this platform (linux-x86_64)");

    // A package address outside the allowed schemes is refused before anything is fetched.
    json plain = manifest("0.2.0", signer.sign(package));
    plain["platforms"]["linux-x86_64"]["url"] = "http://updates.example.com/quorvy-desktop";
    service->publish_update(PublishedUpdate{plain, package});
    Updater refused = updater(signer.public_key_file());
    // The check still offers the update, since the address is judged only when install() is about
    // to use it.
    ASSERT_TRUE(refused.check());
    auto denied = refused.install([](const UpdateDownloadEvent&) {});
    ASSERT_FALSE(denied);
    // rfind with start position 0 tests for a prefix. The detail after the prefix is left open and
    // is printed if the test fails.
    EXPECT_EQ(denied.error().rfind("Update address refused: ", 0), 0u) << denied.error();
}

}  // namespace
}  // namespace quorvy
