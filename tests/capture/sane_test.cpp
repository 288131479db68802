// Real scans from the SANE `test` device, with a private SANE_CONFIG_DIR whose dll.conf lists
// only `test`: the device list, colour and grey at two resolutions, and a document feeder's
// pages, each checked with qpdf.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "capture/pdf_writer.h"
#include "capture/scanner_service.h"
#include "capture_support.h"
#include "pdf_inspect.h"
#include "platform/scanner/sane_backend.h"

// The test backend's reader thread can be cancelled inside its last write() of a page, before it
// frees its line buffer (the C library acts on a cancel that arrives while the call is under
// way); that leak is the backend's. The backend stays loaded (sane_test_config_dir) so that
// LeakSanitizer can name it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsane-test.so\n";
}

namespace quorvy::capture_test {
namespace {

namespace fs = std::filesystem;

// One private configuration for the whole program: SANE's backends keep what they read at their
// first start.
const fs::path& sane_config_dir() {
    static TempDir dir;
    static const fs::path config = [] {
        const fs::path path = dir.path() / "sane.d";
        fs::create_directories(path);
        write_file(path / "dll.conf", "test\n");
        fs::copy_file(QUORVY_SANE_TEST_CONF, path / "test.conf");
        // Keeps the test backend loaded past sane_exit, for the suppression above.
        ::dlopen("/usr/lib/x86_64-linux-gnu/sane/libsane-test.so.1", RTLD_NOW | RTLD_LOCAL);
        return path;
    }();
    return config;
}

class SaneScan : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("SANE_CONFIG_DIR", sane_config_dir().c_str(), 1); }
    void TearDown() override { ::unsetenv("SANE_CONFIG_DIR"); }

    capture::ScannerService start(platform::SaneOptions options = {}) {
        auto service = capture::start_scanner_service(platform::make_sane_backend(options));
        EXPECT_TRUE(service) << service.error();
        return std::move(*service);
    }

    // The RGB samples of a page's image, through qpdf.
    std::string image_samples(const fs::path& pdf, int page) {
        const auto json =
            nlohmann::json::parse(run_program("qpdf --json '" + pdf.string() + "'").out);
        const std::string ref = json["pages"][page]["images"][0]["object"];
        const std::string number = ref.substr(0, ref.find(' '));
        return run_program("qpdf --show-object=" + number + " --filtered-stream-data '" +
                           pdf.string() + "'")
            .out;
    }

    TempDir dir;
};

TEST_F(SaneScan, ListsTheTestDevices) {
    auto service = start();
    auto devices = service.list_devices();
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_GE(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, "test:0");
    EXPECT_EQ((*devices)[0].name, "Noname frontend-tester");
    EXPECT_EQ(service.scan_document("test:99", {}, dir.path())
                  .error()
                  .rfind("Failed to connect to scanner 'test:99': ", 0),
              0u);
}

TEST_F(SaneScan, ColourAndGreyAtTwoResolutionsGiveCheckedPdfs) {
    auto service = start();
    for (const std::string mode : {"color", "grayscale"}) {
        for (const std::uint32_t dpi : {50u, 100u}) {
            SCOPED_TRACE(mode + " " + std::to_string(dpi));
            // "a4" asks for 210 x 297 mm; the test device's area ends at 200 x 200 mm.
            auto document =
                service.scan_document("test:0", {dpi, mode, "a4"}, dir.path() / "scans");
            ASSERT_TRUE(document) << document.error();
            EXPECT_EQ(document->page_count, 1u);
            const auto facts = inspect_pdf(document->file_path);
            EXPECT_TRUE(facts.check_passed) << facts.check_output;
            EXPECT_EQ(facts.title, "Scanned Document");
            EXPECT_EQ(facts.layers, std::vector<std::string>{"Layer 1"});
            ASSERT_EQ(facts.pages.size(), 1u);
            const auto& page = facts.pages[0];
            const double expected_pixels = 200.0 / 25.4 * dpi;
            EXPECT_NEAR(page.image_width, expected_pixels, 2.0);
            EXPECT_NEAR(page.image_height, expected_pixels, 2.0);
            EXPECT_NEAR(page.width_pt, capture::page_length_pt(page.image_width, dpi), 0.01);
            EXPECT_NEAR(page.height_pt, capture::page_length_pt(page.image_height, dpi), 0.01);
            // The colour pattern keeps its colours only in colour mode.
            const std::string samples = image_samples(document->file_path, 0);
            ASSERT_EQ(samples.size(),
                      static_cast<std::size_t>(page.image_width) * page.image_height * 3);
            bool coloured = false;
            for (std::size_t i = 0; i + 2 < samples.size(); i += 3) {
                if (samples[i] != samples[i + 1] || samples[i + 1] != samples[i + 2])
                    coloured = true;
            }
            EXPECT_EQ(coloured, mode == "color");
        }
    }
}

TEST_F(SaneScan, AFeederGivesOnePdfWithEveryPage) {
    auto service = start(platform::SaneOptions{std::string("Automatic Document Feeder")});
    auto document =
        service.scan_document("test:0", {25, "grayscale", "letter"}, dir.path() / "scans");
    ASSERT_TRUE(document) << document.error();
    // The test device's feeder holds ten sheets.
    EXPECT_EQ(document->page_count, 10u);
    const auto facts = inspect_pdf(document->file_path);
    EXPECT_TRUE(facts.check_passed) << facts.check_output;
    EXPECT_EQ(facts.pages.size(), document->page_count);
}

// SANE's reader threads ask for asynchronous cancellation; the backends, loaded with dlopen, look
// the function up the way dlsym does and must get the program's own, which keeps them deferred.
TEST(SaneThreads, BackendsCannotSwitchToAsynchronousCancellation) {
    using SetCancelType = int (*)(int, int*);
    const auto set_cancel_type =
        reinterpret_cast<SetCancelType>(::dlsym(RTLD_DEFAULT, "pthread_setcanceltype"));
    ASSERT_NE(set_cancel_type, nullptr);
    int asked = -1;
    int kept = -1;
    std::thread([&] {
        asked = set_cancel_type(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        set_cancel_type(PTHREAD_CANCEL_DEFERRED, &kept);
    }).join();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(kept, PTHREAD_CANCEL_DEFERRED);
    EXPECT_EQ(set_cancel_type(42, nullptr), EINVAL);
}

}  // namespace
}  // namespace quorvy::capture_test
